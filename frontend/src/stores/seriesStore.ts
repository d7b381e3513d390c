// The series the frame knows about: the list, the open series and its run status. The series
// screens (and their loading) come with the series subsystem.
import { create } from 'zustand';
import type { Series } from '../types/models';

type AutoStatus = Record<string, unknown> & { seriesId?: string; status?: string };

interface SeriesState {
  seriesList: Series[];
  currentSeries: Series | null;
  autoStatus: AutoStatus | null;
  setSeriesList: (list: Series[]) => void;
  closeSeries: () => void;
  setAutoStatus: (status: AutoStatus) => void;
}

// The map's fields go into the record; its status wins, else the run status decides.
function mergedStatus(series: Series, status: AutoStatus): Series {
  const merged: Series = { ...series, ...(status as Partial<Series>) };
  if (typeof status.status === 'string' && status.status) return merged;
  const run = typeof status.autoModeStatus === 'string' ? status.autoModeStatus : '';
  if (run === 'stopped' || run === 'paused') merged.status = 'paused';
  else if (run === 'pausing') merged.status = 'pausing';
  else merged.status = series.status;
  return merged;
}

export const useSeriesStore = create<SeriesState>((set, get) => ({
  seriesList: [],
  currentSeries: null,
  autoStatus: null,
  setSeriesList: (list) => set({ seriesList: list }),
  closeSeries: () => set({ currentSeries: null, autoStatus: null }),
  setAutoStatus: (status) => {
    const id = status.seriesId;
    if (!id) return;
    const open = get().currentSeries;
    set((s) => ({
      autoStatus: open?.id === id ? status : s.autoStatus,
      currentSeries: open?.id === id ? mergedStatus(open, status) : open,
      seriesList: s.seriesList.map((x) => (x.id === id ? mergedStatus(x, status) : x)),
    }));
  },
}));
