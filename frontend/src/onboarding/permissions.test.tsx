// The Mac permissions step: the paste-permission poll, its 20 s limit and the clipboard choice.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { OnboardingWizard, onboardingTiming } from "./OnboardingWizard";
import { createOnboardingStore, ONBOARDING_KEY } from "./onboardingStore";

const memory = (step: number) => {
  const data = new Map([
    [ONBOARDING_KEY, JSON.stringify({ completed: false, currentStep: step, skipped: false })],
  ]);
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
};

describe("permissions step on a Mac", () => {
  let bridge: FakeBridge;
  let root: HTMLDivElement;
  let dispose = () => {};
  let granted = false;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    granted = false;
    bridge = installFakeBridge({
      get_microphone_permission_status: "not_determined",
      request_microphone_permission: "denied",
      open_microphone_system_settings: null,
      get_paste_permission_granted: () => granted,
      request_paste_permission: false,
      open_accessibility_system_settings: null,
    });
    root = document.createElement("div");
    document.body.append(root);
    dispose = render(
      () => <OnboardingWizard platform="MacIntel" store={createOnboardingStore(memory(1))} />,
      root,
    );
  });
  afterEach(() => {
    dispose();
    root.remove();
    bridge.remove();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });
  const button = (text: string) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const count = (cmd: string) => bridge.names().filter((n) => n === cmd).length;

  it("asks, opens the system pane, polls every 1.5 s and shows the restart note after 20 s", async () => {
    await vi.advanceTimersByTimeAsync(0);
    expect(root.querySelector(".onboarding-step")?.getAttribute("data-step")).toBe("permissions");
    expect(root.querySelectorAll(".onboarding-dot")).toHaveLength(4);
    const grants = [
      ...root.querySelectorAll<HTMLButtonElement>(".onboarding-permission button"),
    ].filter((b) => b.textContent === "Grant");
    grants[1]!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(count("request_paste_permission")).toBe(1);
    expect(count("open_accessibility_system_settings")).toBe(1);
    const before = count("get_paste_permission_granted");
    await vi.advanceTimersByTimeAsync(onboardingTiming.pastePollMs * 3);
    expect(count("get_paste_permission_granted") - before).toBe(3);
    expect(root.textContent).not.toContain("restart Murmurline");
    await vi.advanceTimersByTimeAsync(onboardingTiming.pastePollLimitMs);
    expect(root.textContent).toContain("restart Murmurline");
    const after = count("get_paste_permission_granted");
    await vi.advanceTimersByTimeAsync(onboardingTiming.pastePollMs * 4);
    expect(count("get_paste_permission_granted")).toBe(after);
  });

  it("stops polling once the permission is granted and shows it", async () => {
    await vi.advanceTimersByTimeAsync(0);
    [...root.querySelectorAll<HTMLButtonElement>(".onboarding-permission button")]
      .filter((b) => b.textContent === "Grant")[1]!
      .click();
    await vi.advanceTimersByTimeAsync(onboardingTiming.pastePollMs);
    granted = true;
    await vi.advanceTimersByTimeAsync(onboardingTiming.pastePollMs);
    expect(root.textContent).toContain("Granted");
    const polled = count("get_paste_permission_granted");
    await vi.advanceTimersByTimeAsync(onboardingTiming.pastePollLimitMs);
    expect(count("get_paste_permission_granted")).toBe(polled);
    expect(root.textContent).not.toContain("restart Murmurline");
  });

  it("a refused microphone opens its system pane", async () => {
    await vi.advanceTimersByTimeAsync(0);
    [...root.querySelectorAll<HTMLButtonElement>(".onboarding-permission button")]
      .filter((b) => b.textContent === "Grant")[0]!
      .click();
    await vi.advanceTimersByTimeAsync(0);
    expect(count("request_microphone_permission")).toBe(1);
    expect(count("open_microphone_system_settings")).toBe(1);
    expect(root.textContent).toContain("Denied");
    expect(button("Open settings")).toBeDefined();
  });
});
