// The local GPU guard's state as the application last reported it.
import { create } from 'zustand';
import { GetLocalGPUStatus } from '../bridge';
import { LocalGPUStatus } from '../bridge/mirrors';

interface GpuStatusState {
  status: LocalGPUStatus;
  refresh: () => Promise<void>;
}

// Reads overlap (the banner's loop and a read after some work); only the answer to the latest
// read that has answered counts, so an older answer arriving late never brings back a stale state.
let asked = 0;
let shown = 0;

export const useGpuStatusStore = create<GpuStatusState>((set) => ({
  status: LocalGPUStatus.createFrom({}),
  refresh: async () => {
    const mine = ++asked;
    try {
      const status = await GetLocalGPUStatus();
      if (mine < shown) return;
      shown = mine;
      set({ status });
    } catch (e) {
      console.warn('[GPU] 无法查询本地推理状态', e);
    }
  },
}));

// A project that belongs to the registered series run hides its own progress overlays.
export function belongsToRegisteredSeries(status: LocalGPUStatus, project: { id: string; seriesId?: string } | null): boolean {
  if (!project || !status.seriesId) return false;
  return project.seriesId === status.seriesId || status.projectIds.includes(project.id);
}
