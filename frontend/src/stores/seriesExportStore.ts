// The batch export of a series as the interface follows it: "idle" → "choosing" (the folder dialog
// is open) → "exporting" (series:exportStart) → "idle" with a summary (series:exportDone). One
// series export at a time is accepted.
import { create } from 'zustand';
import type { SeriesExportDoneEvent, SeriesExportItem, SeriesExportProgressEvent } from '../bridge/seriesMethods';

export type ExportPhase = 'idle' | 'choosing' | 'exporting';

export interface ExportProgress {
  current: number;
  totalCount: number;
  episodeName?: string;
  lang?: string;
  item?: SeriesExportItem;
  completedCount: number;
  failedCount: number;
  itemPercent: number;
  message: string;
}

interface SeriesExportState {
  seriesId: string;
  phase: ExportPhase;
  progress: ExportProgress | null;
  percent: number;
  items: SeriesExportItem[];
  summary: SeriesExportDoneEvent | null;
  exportDir: string;
  begin: (seriesId: string) => boolean;
  start: (seriesId: string, total: number, items: SeriesExportItem[], exportDir?: string) => void;
  update: (payload: SeriesExportProgressEvent) => void;
  finish: (seriesId: string) => void;
  complete: (payload: SeriesExportDoneEvent) => void;
  dismissResult: () => void;
}

const clamp = (v: number) => Math.min(100, Math.max(0, v));

// The total percent of a progress event: finished files plus the share of the current one. The
// bar never goes back: a late or lower event keeps the larger value.
export function exportPercent(
  previous: number,
  p: Pick<ExportProgress, 'completedCount' | 'failedCount' | 'itemPercent' | 'totalCount'>,
): number {
  const total = p.totalCount > 0 ? p.totalCount : 0;
  if (total === 0) return clamp(previous);
  const now = ((p.completedCount + p.failedCount + (p.itemPercent || 0) / 100) / total) * 100;
  return clamp(Math.max(previous, Number.isFinite(now) ? now : 0));
}

export const useSeriesExportStore = create<SeriesExportState>((set, get) => ({
  seriesId: '',
  phase: 'idle',
  progress: null,
  percent: 0,
  items: [],
  summary: null,
  exportDir: '',

  begin: (seriesId) => {
    if (get().phase !== 'idle') return false;
    set({ seriesId, phase: 'choosing', progress: null, percent: 0, items: [], summary: null, exportDir: '' });
    return true;
  },

  start: (seriesId, total, items, exportDir = '') => {
    if (seriesId !== get().seriesId) return;
    set({
      phase: 'exporting',
      items: (items ?? []).map((i) => ({ ...i })),
      exportDir,
      percent: 0,
      progress: {
        current: 0,
        totalCount: total,
        completedCount: 0,
        failedCount: 0,
        itemPercent: 0,
        message: '正在准备导出',
      },
    });
  },

  update: (payload) => {
    const s = get();
    if (payload.seriesId !== s.seriesId || s.phase === 'idle') return;
    const items = [...s.items];
    if (payload.item) {
      const at = items.findIndex((i) => i.index === payload.item.index);
      if (at >= 0) items[at] = { ...payload.item };
      else items.push({ ...payload.item });
    }
    set({ items, progress: { ...payload }, percent: exportPercent(s.percent, payload) });
  },

  finish: (seriesId) => {
    if (seriesId === get().seriesId) set({ phase: 'idle' });
  },

  complete: (payload) => {
    if (payload.seriesId !== get().seriesId) return;
    set({
      phase: 'idle',
      percent: 100,
      items: payload.items?.length ? payload.items.map((i) => ({ ...i })) : get().items,
      summary: payload,
      exportDir: payload.exportDir || get().exportDir,
    });
  },

  dismissResult: () => set({ summary: null }),
}));
