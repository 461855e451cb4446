import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTokenSource } from "../account/http";
import { installFakeBridge, sampleSettings, type FakeBridge } from "../testing/fakeBridge";
import { createFakeMaker, type FakeMaker } from "../testing/fakeMaker";
import { DataSection } from "./AccountSections";
import { SettingsContext } from "./context";

describe("data section", () => {
  let bridge: FakeBridge;
  let maker: FakeMaker;
  let host: HTMLDivElement;
  let dispose: (() => void) | undefined;
  beforeEach(() => {
    bridge = installFakeBridge();
    maker = createFakeMaker();
    maker.serveNativeHttp(bridge);
    setTokenSource(async () => "token");
    host = document.createElement("div");
    document.body.append(host);
  });
  afterEach(() => {
    dispose?.();
    host.remove();
    bridge.remove();
    setTokenSource(async () => null);
  });
  const mount = () => {
    dispose = render(
      () => (
        <SettingsContext.Provider
          value={{
            settings: () => sampleSettings() as never,
            updateSetting: async () => undefined,
            availableModels: () => [],
            isLoading: () => false,
            isAuthenticated: () => true,
          }}
        >
          <DataSection />
        </SettingsContext.Provider>
      ),
      host,
    );
  };
  const button = () => host.querySelector<HTMLButtonElement>("[data-testid=export-button]")!;

  it.each([
    [
      { canExport: false, daysRemaining: 12 },
      "Get Data (12d)",
      true,
      "Next export available in 12 days",
    ],
    [{ canExport: false, daysRemaining: 0 }, "Get Data", true, "Download all your data (GDPR)"],
    [{ canExport: true, daysRemaining: 0 }, "Get Data", false, "Download all your data (GDPR)"],
  ])("status %o", async (status, text, disabled, title) => {
    maker.setExportStatus(status);
    mount();
    await vi.waitFor(() => expect(button().textContent).toBe(text));
    expect(button().disabled).toBe(disabled);
    expect(button().title).toBe(title);
  });

  it("a rate-limited export without a message says so and reads the status again", async () => {
    maker.override((r) => (r.path === "/user/data/export" ? { status: 429, body: {} } : null));
    mount();
    await vi.waitFor(() => expect(button().disabled).toBe(false));
    button().click();
    await vi.waitFor(() => expect(host.textContent).toContain("Rate limit exceeded"));
    expect(maker.sent("/user/data/export/status")).toHaveLength(2);
    expect(bridge.names()).not.toContain("save_transcript_dialog");
  });
});
