// The update events of the application: every ota:progress record goes to the store, and a check
// result of the automatic pass with an update opens the dialog in automatic mode. Right after
// subscribing, the running jobs' records are fetched, so a reloaded page shows them again.
import { GetAllOTAProgress, subscribe } from '../../bridge';
import type { OTACheckResponse } from '../../bridge';
import { useUpdateStore, type ProgressRecord } from '../../stores/updateStore';

const asRecord = (p: unknown): Record<string, unknown> => (p && typeof p === 'object' ? (p as Record<string, unknown>) : {});

export function subscribeUpdateEvents(): () => void {
  const store = () => useUpdateStore.getState();
  const offs = [
    subscribe('ota:progress', (p) => store().setProgress(asRecord(p) as ProgressRecord)),
    subscribe('ota:checkResults', (p) => {
      let opened = false;
      for (const [component, result] of Object.entries(asRecord(p))) {
        if (!result || typeof result !== 'object') continue;
        const r = result as Partial<OTACheckResponse>;
        store().applyCheckResult(component, r);
        if (!opened && r.hasUpdate === true && (component === 'app' || component === 'ai-server')) {
          opened = true;
          store().openDialog(component, true);
        }
      }
    }),
  ];
  GetAllOTAProgress()
    .then((all) => {
      for (const record of Object.values(all ?? {})) if (record) store().setProgress(record);
    })
    .catch((e) => console.warn('[Update] progress of running updates not available:', e));
  return () => offs.forEach((off) => off());
}
