// The subtitle areas of the open project as the editor holds them: replaced at once by every
// change, saved in order behind each other, put back to the stored areas when the latest save fails.
import { create } from 'zustand';
import { SetSubtitleAreas } from '../bridge/subtitleMethods';
import { errorText } from '../bridge/runtime';
import { AreaSaveQueue } from '../screens/subtitles/areaSaveQueue';
import { toast } from '../lib/toast';
import type { SubtitleArea } from '../types/models';
import { useEditorStore } from './editorStore';
import { useProjectStore } from './projectStore';

interface SubtitleAreaState {
  projectId: string;
  areas: SubtitleArea[];
  saving: boolean;
  // The default area was made for this project already.
  defaultMade: boolean;
  // The areas of a newly opened project (or of a project the editor reloaded whole).
  load: (projectId: string, areas: SubtitleArea[] | undefined) => void;
  // A finished change: shown at once, saved behind earlier saves.
  commit: (areas: SubtitleArea[]) => Promise<void>;
  markDefaultMade: () => void;
}

function storedAreas(projectId: string): SubtitleArea[] {
  const p = useProjectStore.getState().currentProject;
  return p?.id === projectId ? [...(p.subtitleAreas ?? [])] : [];
}

function keepInProject(projectId: string, areas: SubtitleArea[]): void {
  const ps = useProjectStore.getState();
  const p = ps.currentProject;
  if (p?.id === projectId) ps.setCurrentProject({ ...p, subtitleAreas: areas });
}

const queue = new AreaSaveQueue({
  save: (projectId, areas) => SetSubtitleAreas(projectId, areas),
  applied: (projectId, areas) => {
    if (useSubtitleAreaStore.getState().projectId !== projectId) return;
    useSubtitleAreaStore.setState({ areas });
    keepInProject(projectId, areas);
  },
  failed: (projectId, error) => {
    if (useSubtitleAreaStore.getState().projectId !== projectId) return;
    useSubtitleAreaStore.setState({ areas: storedAreas(projectId) });
    toast.error(`保存字幕区域失败：${errorText(error)}`);
  },
  savingChanged: (saving) => useSubtitleAreaStore.setState({ saving }),
});

export const useSubtitleAreaStore = create<SubtitleAreaState>((set, get) => ({
  projectId: '',
  areas: [],
  saving: false,
  defaultMade: false,
  load: (projectId, areas) => {
    const same = get().projectId === projectId;
    set({ projectId, areas: [...(areas ?? [])], defaultMade: same ? get().defaultMade : false });
  },
  commit: (areas) => {
    const projectId = get().projectId;
    set({ areas });
    // Without areas there is nothing for the subtitle modes to work on.
    if (areas.length === 0) useEditorStore.getState().setProcessingMode('speech');
    if (!projectId) return Promise.resolve();
    return queue.commit(projectId, areas);
  },
  markDefaultMade: () => set({ defaultMade: true }),
}));
