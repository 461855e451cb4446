import { Show } from "solid-js";
import { Icon, type IconName } from "../components/Icon";

export type Provider = "google" | "facebook" | "apple";

export const PROVIDERS: Record<
  Provider,
  { name: string; icon: IconName; bg: string; fg: string; hover: string; iconColor?: string }
> = {
  google: { name: "Google", icon: "brand-google", bg: "#ffffff", fg: "#3c4043", hover: "#f8f9fa" },
  facebook: {
    name: "Facebook",
    icon: "brand-facebook",
    bg: "#1877f2",
    fg: "#ffffff",
    hover: "#166fe5",
    iconColor: "#ffffff",
  },
  apple: {
    name: "Apple",
    icon: "brand-apple",
    bg: "#000000",
    fg: "#ffffff",
    hover: "#1a1a1a",
    iconColor: "#ffffff",
  },
};

export interface ProviderSignInButtonProps {
  provider: Provider;
  onclick: () => void;
  disabled?: boolean;
  offline?: boolean;
  mode?: "login" | "link";
}

export function ProviderSignInButton(props: ProviderSignInButtonProps) {
  const p = () => PROVIDERS[props.provider];
  const verb = () => (props.mode === "link" ? "Link with" : "Continue with");
  return (
    <button
      type="button"
      class="provider-button"
      style={{ "--provider-bg": p().bg, "--provider-fg": p().fg, "--provider-hover": p().hover }}
      disabled={props.disabled}
      aria-label={props.mode === "link" ? `Link with ${p().name}` : `Sign in with ${p().name}`}
      onClick={() => props.onclick()}
    >
      <Icon name={p().icon} size={props.provider === "google" ? 22 : 20} color={p().iconColor} />
      <Show when={!props.offline} fallback={<span>(Auth Server Offline)</span>}>
        <span>
          {verb()} {p().name}
        </span>
      </Show>
    </button>
  );
}
