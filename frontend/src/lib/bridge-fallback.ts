// Temporary page end of the native bridge, used until the shell's own module is in the
// tree. It speaks to a global bridge object with the same invoke/listen shape, so the
// page code above it does not change when the real module replaces it.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

interface GlobalBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen?(event: string, handler: (e: BridgeEvent<unknown>) => void): Promise<() => void> | (() => void);
  emit?(event: string, payload?: unknown): Promise<void> | void;
}

function globalBridge(): GlobalBridge | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as { __MURMUR_BRIDGE__?: GlobalBridge }).__MURMUR_BRIDGE__;
}

export function isBridgePresent(): boolean {
  return globalBridge() !== undefined;
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = globalBridge();
  if (!bridge) throw new Error(`native bridge is missing (command ${cmd})`);
  return (await bridge.invoke(cmd, args ?? {})) as T;
}

export async function listen<T>(
  event: string,
  handler: (e: BridgeEvent<T>) => void,
): Promise<() => void> {
  const bridge = globalBridge();
  if (!bridge?.listen) throw new Error(`native bridge is missing (event ${event})`);
  const off = await bridge.listen(event, handler as (e: BridgeEvent<unknown>) => void);
  return off;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = globalBridge();
  if (!bridge?.emit) throw new Error(`native bridge is missing (event ${event})`);
  await bridge.emit(event, payload);
}
