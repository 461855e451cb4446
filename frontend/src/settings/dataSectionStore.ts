// The Data section's state: the export of the account's data (its status, the cool-down,
// the saved file) and the account's deletion.
import { createEffect, createSignal, onCleanup } from "solid-js";
import { AuthService } from "../account/authService";
import { authorizedFetch } from "../account/http";
import { t } from "../i18n";
import { shellProcess } from "../services/bridge";
import { getApiBase } from "../services/endpoints";
import { clearAuthSessionSafely as clearAuthSession } from "../services/accountCommands";
import { saveTranscriptDialog } from "../services/recordingCommands";
import { openDirectory } from "../services/systemCommands";
import { getSettingsContext } from "./context";
import { exportFileName, parentFolder } from "./mcpPrompt";

interface ExportStatus {
  canExport: boolean;
  daysRemaining: number;
}

export function createDataSection() {
  const ctx = getSettingsContext();
  const signedIn = () => ctx.isAuthenticated();
  const [status, setStatus] = createSignal<ExportStatus | null>(null);
  const [checking, setChecking] = createSignal(false);
  const [exporting, setExporting] = createSignal(false);
  const [exportError, setExportError] = createSignal<string | null>(null);
  const [saved, setSaved] = createSignal(false);
  const [unlocked, setUnlocked] = createSignal(false);
  const [confirmOpen, setConfirmOpen] = createSignal(false);
  const [deleting, setDeleting] = createSignal(false);
  const [deleteError, setDeleteError] = createSignal<string | null>(null);
  let savedTimer: ReturnType<typeof setTimeout> | null = null;
  onCleanup(() => savedTimer !== null && clearTimeout(savedTimer));
  const api = (path: string) => `${getApiBase()}${path}`;
  const JSON_HEADERS = { "Content-Type": "application/json" };

  async function checkStatus(keepError = false): Promise<void> {
    setChecking(true);
    if (!keepError) setExportError(null);
    try {
      const r = await authorizedFetch(api("/user/data/export/status"), { headers: JSON_HEADERS });
      if (!r) {
        if (!keepError) setExportError("Not authenticated");
      } else if (!r.ok) {
        if (!keepError) setExportError(`Status check failed: ${r.status}`);
      } else {
        setStatus((await r.json()) as ExportStatus);
      }
    } catch (err) {
      console.error("[DataSection] Failed to check export status:", err);
      if (!keepError)
        setExportError(
          err instanceof Error && err.message ? err.message : "Failed to check status",
        );
    } finally {
      setChecking(false);
    }
  }

  // On creation, and whenever the user signs in while nothing is known yet.
  createEffect(() => {
    if (signedIn() && status() === null && !checking() && exportError() === null)
      void checkStatus();
  });

  async function exportData(): Promise<void> {
    if (!signedIn() || exporting()) return;
    setExporting(true);
    setExportError(null);
    try {
      const r = await authorizedFetch(api("/user/data/export"), { headers: JSON_HEADERS });
      if (!r) return void setExportError("Not authenticated");
      if (r.status === 429) {
        const body = (await r.json().catch(() => ({}))) as { message?: unknown };
        setExportError(
          typeof body.message === "string" && body.message ? body.message : "Rate limit exceeded",
        );
        await checkStatus(true);
        return;
      }
      if (!r.ok) return void setExportError(`Export failed: ${r.status}`);
      const content = JSON.stringify(await r.json(), null, 2);
      const path = await saveTranscriptDialog(content, exportFileName());
      if (!path) return;
      console.log("[DataSection] Data exported successfully");
      setSaved(true);
      if (savedTimer !== null) clearTimeout(savedTimer);
      savedTimer = setTimeout(() => setSaved(false), 2000);
      await openDirectory(parentFolder(path)).catch((err) =>
        console.warn("[DataSection] Could not open export directory:", err),
      );
      await checkStatus();
    } catch (err) {
      console.error("[DataSection] Failed to export data:", err);
      setExportError(
        err instanceof Error && err.message
          ? err.message
          : typeof err === "string" && err
            ? err
            : "Export failed",
      );
    } finally {
      setExporting(false);
    }
  }

  async function deleteAccount(): Promise<void> {
    if (!signedIn() || deleting()) return;
    setDeleteError(null);
    setDeleting(true);
    try {
      const r = await authorizedFetch(api("/user/account"), {
        method: "DELETE",
        headers: JSON_HEADERS,
      });
      if (!r) throw new Error("Not authenticated");
      if (!r.ok) throw new Error(`Delete failed: ${r.status}`);
    } catch (err) {
      console.error("[DataSection] Failed to delete account:", err);
      setDeleteError(err instanceof Error && err.message ? err.message : "Delete failed");
      setDeleting(false);
      return;
    }
    // The account is gone: local clean-up failures must not read as a failed deletion.
    try {
      await AuthService.getInstance().logout();
    } catch (err) {
      console.warn("[DataSection] Sign-out after deletion failed:", err);
    }
    await clearAuthSession();
    await shellProcess
      .relaunch()
      .catch((err) => console.warn("[DataSection] Relaunch failed:", err));
  }

  const forbidden = () => status() !== null && status()!.canExport === false;
  const buttonText = () => {
    if (checking()) return t("data.checking");
    if (exporting()) return t("data.exporting");
    if (signedIn() && forbidden() && status()!.daysRemaining !== 0)
      return t("data.getDataDays", { days: status()!.daysRemaining });
    return t("data.getData");
  };
  const buttonTitle = () => {
    if (!signedIn()) return t("data.notLoggedInTooltip");
    if (forbidden() && status()!.daysRemaining !== 0)
      return t("data.exportCooldownTooltip", { days: status()!.daysRemaining });
    return t("data.exportTooltip");
  };
  return {
    signedIn,
    status,
    checking,
    exporting,
    exportError,
    saved,
    unlocked,
    setUnlocked,
    confirmOpen,
    setConfirmOpen,
    deleting,
    deleteError,
    exportData,
    deleteAccount,
    forbidden,
    buttonText,
    buttonTitle,
  };
}

export type DataSectionState = ReturnType<typeof createDataSection>;
