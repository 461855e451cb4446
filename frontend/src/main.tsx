import { render } from "solid-js/web";
import { App } from "./App";
import "./styles/global.css";
import "./styles/components.css";

const root = document.getElementById("app");
if (root) render(() => <App />, root);
