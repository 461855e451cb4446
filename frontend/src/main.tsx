import { render } from "solid-js/web";
import { App } from "./App";
import "./styles/global.css";
import "./styles/components.css";
import "./styles/screens.css";

const root = document.getElementById("app");
if (root) render(() => <App />, root);
