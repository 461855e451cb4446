import { render } from "solid-js/web";
import { App } from "./App";
import { installFocusTooltips } from "./components/focusTooltip";
import { pauseAnimationsWhenHidden } from "./lib/pauseWhenHidden";
import "./styles/global.css";
import "./styles/components.css";
import "./styles/screens.css";
import "./styles/account.css";

// Marks read by the boot benchmark (bench/pages/boot-profile.py): the first script's
// module code has run, and the first render is done.
performance.mark("murmur:modules-evaluated");
pauseAnimationsWhenHidden();
installFocusTooltips();
const root = document.getElementById("app");
if (root) render(() => <App />, root);
performance.mark("murmur:rendered");
