// Build settings. The maker's origins can be replaced at build time (VITE_* variables);
// the content-security policy and the native HTTP scope must admit whatever is set here.
declare const __BUILD_MODE__: string;
declare const __BUILD_TIME__: string;

export type BuildMode = "development" | "staging" | "production";

function mode(): BuildMode {
  const m = typeof __BUILD_MODE__ === "string" ? __BUILD_MODE__ : "production";
  return m === "development" || m === "staging" ? m : "production";
}

export const BUILD_MODE: BuildMode = mode();
/** The build mode as the pages name it in the "server offline" texts. */
export function buildModeWord(): string {
  const m: string = BUILD_MODE;
  return m === "development" ? "Dev" : m === "staging" ? "Staging" : "Prod";
}

export const BUILD_TIME: string = typeof __BUILD_TIME__ === "string" ? __BUILD_TIME__ : "0";

const env = import.meta.env as Record<string, string | undefined>;

/** Test runs under automation only: a local stand-in of the maker's service and of the
 * connectivity checks, set by the program before the pages load. */
export const TEST_SERVICE_ORIGIN: string | undefined = (() => {
  const v =
    typeof window === "undefined"
      ? undefined
      : (window as { __murmurTestServiceOrigin?: unknown }).__murmurTestServiceOrigin;
  return typeof v === "string" && v ? v : undefined;
})();

export const MAKER_WEBSITE_ORIGIN =
  env.VITE_MAKER_WEBSITE_ORIGIN ?? "https://murmurline.brightfold.com";
export const MAKER_API_ORIGIN = env.VITE_MAKER_API_ORIGIN ?? "https://api.brightfold.com";
export const MAKER_DOCS_ORIGIN =
  env.VITE_MAKER_DOCS_ORIGIN ?? "https://docs.murmurline.brightfold.com";
export const MAKER_COMMUNITY_INVITE =
  env.VITE_MAKER_COMMUNITY_INVITE ?? "https://discord.gg/murmurline";
export const MAKER_COMPANY_SITE = env.VITE_MAKER_COMPANY_SITE ?? "https://brightfold.com";
/** Web origin of the model hub, used for model links and the repository form of imports. */
export const HUB_ORIGIN = env.VITE_HUB_ORIGIN ?? "https://huggingface.co";
// The two public connectivity-check endpoints (probed at "/generate_204", then "/"); the
// content-security policy admits the same origins.
export const CONNECTIVITY_HOSTS: readonly string[] = TEST_SERVICE_ORIGIN
  ? [TEST_SERVICE_ORIGIN, TEST_SERVICE_ORIGIN]
  : [
      env.VITE_CONNECTIVITY_ORIGIN ?? "https://www.google.com",
      env.VITE_DNS_IP_ORIGIN ?? "https://1.1.1.1",
    ];
// The maker's profile on the social network X (account menu).
export const MAKER_X_PROFILE = env.VITE_MAKER_X_PROFILE ?? "https://x.com/brightfold";
