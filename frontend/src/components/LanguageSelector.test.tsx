import { render } from "solid-js/web";
import { afterEach, describe, expect, it } from "vitest";
import { modalStack } from "./ModalStack";
import { installFakeBridge } from "../testing/fakeBridge";
import { getCurrentLocale, resetLocaleForTests } from "../i18n";
import { LanguageSelector } from "./LanguageSelector";

afterEach(() => {
  document.body.innerHTML = "";
  resetLocaleForTests();
});

describe("language selector", () => {
  it("opens a menu layer, switches the locale, and closes on Escape or a click outside", () => {
    const bridge = installFakeBridge();
    const root = document.createElement("div");
    document.body.appendChild(root);
    const dispose = render(() => <LanguageSelector />, root);
    const button = root.querySelector<HTMLButtonElement>(".language-button")!;
    expect(button.getAttribute("aria-label")).toBe("Language / 語言");

    button.click();
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(modalStack.modalCount()).toBe(1);
    const rows = [...root.querySelectorAll<HTMLButtonElement>(".language-row")];
    expect(rows.map((r) => r.textContent)).toEqual(["English", "中文(Chinese)"]);
    expect(rows[0]!.getAttribute("aria-checked")).toBe("true");

    rows[1]!.click();
    expect(getCurrentLocale()).toBe("zh-TW");
    expect(bridge.calls).toContainEqual({
      cmd: "save_language_setting",
      args: { language: "zh-TW" },
    });
    expect(root.querySelector(".language-menu")).toBeNull();
    expect(modalStack.modalCount()).toBe(0);

    button.click();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(root.querySelector(".language-menu")).toBeNull();

    button.click();
    document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(root.querySelector(".language-menu")).toBeNull();
    expect(modalStack.modalCount()).toBe(0);
    dispose();
    bridge.remove();
  });
});
