// The sign-in flows' and the token upkeep's timings.
export const AUTH_CONFIG = {
  refreshBufferSeconds: 60,
  maxRetryAttempts: 3,
  initialRetryDelayMs: 1000,
  maxRetryDelayMs: 10000,
  pollIntervalMs: 2000,
  pollTimeoutMs: 300000,
};
