// The model stores as the start-up sequence and the recording service see them.
import type { ModelStoreHook } from "../stores/startupHooks";
import { getModelById } from "./catalog";
import { modelOnDisk, modelStore, type ModelStore } from "./modelStore";

export function modelStoreHook(store: ModelStore = modelStore): ModelStoreHook {
  return {
    initialize: () => store.initialize(),
    selectedModel: () => store.state().selectedModel,
    modelExists: () => store.state().modelExists,
    isOnDisk: (id) => modelOnDisk(store.state(), id),
    downloadedModels: () => {
      const map = store.state().downloadedModels;
      return Object.keys(map).filter((id) => map[id]);
    },
    selectModel: (id, options) => store.selectModel(id, options),
    catalogName: (id) => getModelById(id)?.name ?? null,
    isRecommended: (id) => getModelById(id)?.isRecommended === true,
    isPreloading: () => store.state().isPreloading,
    markPreloadQueued: () => store.markPreloadQueued(),
    markPreloadAbandoned: () => store.markPreloadAbandoned(),
    async preload() {
      await store.preloadModel();
      // A preload that timed out goes on natively; its phase is then still "loading".
      return { phase: store.preloadPhase() };
    },
  };
}
