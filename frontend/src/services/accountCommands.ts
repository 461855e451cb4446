// The account's native commands, typed: the stored session in the keyring, the sign-in
// callback, the statistics of a sign-in, and the cloud copy of the settings.
import { mustInvoke, safeInvoke } from "./ipc";

export const getAuthSession = <T>() => mustInvoke<T | null>("get_auth_session");

export const hasAuthSession = () => mustInvoke<boolean>("has_auth_session");

export const clearAuthSession = () => mustInvoke("clear_auth_session");

/** The same, never rejecting (null when it fails). */
export const clearAuthSessionSafely = () => safeInvoke("clear_auth_session");

export const storeAuthSession = (args: Record<string, unknown>) =>
  mustInvoke("store_auth_session", args);

/** Makes the native side wait for the sign-in's deep link (again, with `renew`). */
export const expectAuthCallback = (renew: boolean) =>
  safeInvoke("expect_auth_callback", renew ? { renew: true } : {});

export const trackLoginIntent = () => safeInvoke("track_login_intent");

export const cloudSettingsSnapshot = <T>() => mustInvoke<T>("cloud_settings_snapshot");

export const cloudSettingsApply = <T>(schemaVersion: number, settings: unknown) =>
  mustInvoke<T>("cloud_settings_apply", { schemaVersion, settings });
