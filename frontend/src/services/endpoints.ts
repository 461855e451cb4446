// Which API origin the pages talk to, and the link and route tables derived from it.
import { createRoot, createSignal } from "solid-js";
import {
  BUILD_MODE,
  MAKER_API_ORIGIN,
  MAKER_COMMUNITY_INVITE,
  MAKER_COMPANY_SITE,
  MAKER_DOCS_ORIGIN,
  MAKER_WEBSITE_ORIGIN,
  TEST_SERVICE_ORIGIN,
  type BuildMode,
} from "../config";

export const ENDPOINT_STORAGE_KEY = "murmurline:api-endpoint";

interface Origins {
  website: string;
  api: string;
}

export const ENDPOINTS: Record<BuildMode, Origins> = {
  development: { website: "http://localhost:3042", api: "http://localhost:3044" },
  staging: { website: MAKER_WEBSITE_ORIGIN, api: MAKER_API_ORIGIN },
  production: { website: MAKER_WEBSITE_ORIGIN, api: MAKER_API_ORIGIN },
};

export type EndpointChoice = "staging" | "development";

function persist(value: string): void {
  try {
    window.localStorage.setItem(ENDPOINT_STORAGE_KEY, value);
  } catch {
    // Unpersisted then; nothing else depends on it.
  }
}

// Every load starts on "staging", replacing whatever an earlier page stored.
const [endpoint, setEndpointSignal] = createRoot(() => {
  persist("staging");
  return createSignal<EndpointChoice>("staging");
});

export const endpointStore = {
  get: endpoint,
  set(value: EndpointChoice): void {
    setEndpointSignal(() => value);
    persist(value);
  },
};

export function apiBaseFor(mode: BuildMode, choice: EndpointChoice): string {
  if (mode === "development") {
    return choice === "staging" ? ENDPOINTS.staging.api : ENDPOINTS.development.api;
  }
  return ENDPOINTS[mode].api;
}

export function getApiBase(): string {
  if (TEST_SERVICE_ORIGIN) return TEST_SERVICE_ORIGIN;
  return apiBaseFor(BUILD_MODE, endpoint());
}

/** Reactive view of the base; reads of it track the endpoint store. */
export const apiBase = (): string => getApiBase();

const LOCAL_ORIGIN = /^https?:\/\/(localhost|127\.0\.0\.1|\[::1\])(:|\/|$)/i;

export function isLocalOrigin(base: string): boolean {
  return LOCAL_ORIGIN.test(base);
}

export const isLocalApi = (): boolean => isLocalOrigin(getApiBase());

export const isDevelopment = (): boolean => BUILD_MODE === "development";

function buildLinks() {
  const home =
    BUILD_MODE === "development" ? ENDPOINTS.production.website : ENDPOINTS[BUILD_MODE].website;
  return {
    home,
    terms: `${home}/terms`,
    privacy: `${home}/privacy`,
    download: `${home}/download`,
    support: `${home}/contact`,
    docs: MAKER_DOCS_ORIGIN,
    telemetryDocs: `${MAKER_DOCS_ORIGIN}/privacy/telemetry`,
    discord: MAKER_COMMUNITY_INVITE,
    company: MAKER_COMPANY_SITE,
  } as const;
}

export const LINKS = buildLinks();

export function getApiRoutes(base: string = getApiBase()) {
  return {
    health: `${base}/health`,
    auth: {
      initLogin: `${base}/auth/init-login`,
      exchangeSession: (sessionId: string) => `${base}/auth/exchange-session/${sessionId}`,
      pollSession: (state: string) => `${base}/auth/poll-session/${state}`,
      userInfo: `${base}/auth/user-info`,
      refresh: `${base}/auth/refresh`,
      logout: `${base}/auth/logout`,
    },
  };
}
