// The series the interface knows about: the list of the home's table, the open series with its
// episode summaries and episode × language grid, the selected target language and the last run
// status of the open series.
import { create } from 'zustand';
import {
  GetSeriesAutoStatus,
  GetSeriesLanguageProjects,
  GetSeriesProjectSummaries,
  ListSeries,
  type SeriesAutoStatus,
} from '../bridge/seriesMethods';
import type { Project, Series, SeriesLanguageProject } from '../types/models';
import { seriesTargetLangs } from '../screens/series/seriesLogic';

type AutoStatus = Partial<SeriesAutoStatus> & Record<string, unknown> & { seriesId?: string; status?: string };

interface SeriesState {
  seriesList: Series[];
  currentSeries: Series | null;
  currentSeriesProjects: Project[];
  languageProjects: SeriesLanguageProject[];
  selectedTargetLang: string;
  autoStatus: SeriesAutoStatus | null;
  isLoading: boolean;
  error: string;
  setSeriesList: (list: Series[]) => void;
  openSeries: (series: Series) => void;
  closeSeries: () => void;
  setCurrentSeries: (series: Series) => void;
  loadSeriesList: () => Promise<void>;
  loadSeriesProjects: (seriesId: string) => Promise<void>;
  loadAutoStatus: (seriesId: string) => Promise<void>;
  setAutoStatus: (status: AutoStatus) => void;
  addSeries: (series: Series) => void;
  updateSeriesInList: (series: Series) => void;
  removeSeries: (seriesId: string) => void;
  setSelectedTargetLang: (lang: string) => void;
}

// The map's fields go into the record; its status wins, else the run status decides.
export function mergedStatus(series: Series, status: AutoStatus): Series {
  const merged: Series = { ...series, ...(status as Partial<Series>) };
  if (typeof status.status === 'string' && status.status) return merged;
  const run = typeof status.autoModeStatus === 'string' ? status.autoModeStatus : '';
  if (run === 'stopped' || run === 'paused') merged.status = 'paused';
  else if (run === 'pausing') merged.status = 'pausing';
  else merged.status = series.status;
  return merged;
}

// A reply is applied only when no later load began and the same series is still open.
let loadCounter = 0;

export const useSeriesStore = create<SeriesState>((set, get) => ({
  seriesList: [],
  currentSeries: null,
  currentSeriesProjects: [],
  languageProjects: [],
  selectedTargetLang: '',
  autoStatus: null,
  isLoading: false,
  error: '',

  setSeriesList: (list) => set({ seriesList: list }),

  openSeries: (series) => {
    set({
      currentSeries: series,
      currentSeriesProjects: [],
      languageProjects: [],
      autoStatus: null,
      error: '',
      selectedTargetLang: seriesTargetLangs(series)[0] ?? '',
    });
    void get().loadSeriesProjects(series.id);
    void get().loadAutoStatus(series.id);
  },

  closeSeries: () =>
    set({ currentSeries: null, currentSeriesProjects: [], languageProjects: [], autoStatus: null, error: '' }),

  setCurrentSeries: (series) => {
    const open = get().currentSeries;
    if (open?.id === series.id) set({ currentSeries: series });
    else
      set({
        currentSeries: series,
        currentSeriesProjects: [],
        languageProjects: [],
        autoStatus: null,
        selectedTargetLang: seriesTargetLangs(series)[0] ?? '',
      });
  },

  loadSeriesList: async () => {
    try {
      const list = await ListSeries();
      set({ seriesList: list ?? [] });
    } catch (e) {
      console.error('Failed to load series list:', e);
      set({ error: '加载剧集列表失败' });
    }
  },

  loadSeriesProjects: async (seriesId) => {
    const ticket = ++loadCounter;
    set({ isLoading: true });
    try {
      const [summaries, grid] = await Promise.all([
        GetSeriesProjectSummaries(seriesId),
        GetSeriesLanguageProjects(seriesId),
      ]);
      if (ticket !== loadCounter || get().currentSeries?.id !== seriesId) return;
      const episodes = summaries ?? [];
      const cells = grid ?? [];
      const langs = seriesTargetLangs(get().currentSeries, cells, episodes);
      const selected = get().selectedTargetLang;
      set({
        currentSeriesProjects: episodes,
        languageProjects: cells,
        selectedTargetLang: langs.includes(selected) ? selected : (langs[0] ?? ''),
        isLoading: false,
        error: '',
      });
    } catch (e) {
      if (ticket !== loadCounter || get().currentSeries?.id !== seriesId) return;
      console.error('Failed to load series episodes:', e);
      set({ isLoading: false, error: '加载分集失败' });
    }
  },

  loadAutoStatus: async (seriesId) => {
    try {
      const status = await GetSeriesAutoStatus(seriesId);
      if (get().currentSeries?.id === seriesId) get().setAutoStatus(status as unknown as AutoStatus);
    } catch (e) {
      // Polling: the next tick asks again.
      console.debug('series status read failed:', e);
    }
  },

  setAutoStatus: (status) => {
    const id = status.seriesId;
    if (!id) return;
    const open = get().currentSeries;
    set((s) => ({
      autoStatus: open?.id === id ? (status as SeriesAutoStatus) : s.autoStatus,
      currentSeries: open?.id === id ? mergedStatus(open, status) : open,
      seriesList: s.seriesList.map((x) => (x.id === id ? mergedStatus(x, status) : x)),
    }));
  },

  addSeries: (series) => set((s) => ({ seriesList: [series, ...s.seriesList.filter((x) => x.id !== series.id)] })),
  updateSeriesInList: (series) =>
    set((s) => ({ seriesList: s.seriesList.map((x) => (x.id === series.id ? series : x)) })),
  removeSeries: (seriesId) => set((s) => ({ seriesList: s.seriesList.filter((x) => x.id !== seriesId) })),
  setSelectedTargetLang: (lang) => set({ selectedTargetLang: lang }),
}));
