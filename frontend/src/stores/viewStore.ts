// Which main view the frame shows, and the agent page's navigation into the other views.
import { create } from 'zustand';
import { GetProject } from '../bridge';
import { errorText } from '../bridge/runtime';
import { useEditorStore } from './editorStore';
import { useLipSyncStore } from './lipSyncStore';
import { useProjectStore } from './projectStore';

export type View = 'hub' | 'translation' | 'lipsync' | 'agent' | 'video-generation';

export interface NavigationTarget {
  view?: string;
  projectId?: string;
  lang?: string;
  editorTab?: string;
  panel?: string;
  subtitleId?: string;
}

interface ViewState {
  currentView: View;
  generationProjectId: string;
  setView: (view: View) => void;
  setGenerationProjectId: (id: string) => void;
  openAgentTarget: (target?: NavigationTarget | null) => Promise<void>;
}

export const useViewStore = create<ViewState>((set) => ({
  currentView: 'hub',
  generationProjectId: '',

  setView: (view) => set({ currentView: view }),
  setGenerationProjectId: (id) => set({ generationProjectId: id }),

  openAgentTarget: async (target) => {
    if (!target || !target.view || target.view === 'agent') {
      set({ currentView: 'agent' });
      return;
    }
    if (target.view === 'hub') {
      set({ currentView: 'hub' });
      return;
    }
    if (target.view === 'video-generation') {
      set({ currentView: 'video-generation', generationProjectId: target.projectId ?? '' });
      return;
    }
    if (target.view === 'lipsync') {
      set({ currentView: 'lipsync' });
      if (target.projectId) await useLipSyncStore.getState().openProject(target.projectId);
      return;
    }

    // An editor target.
    const projectId = target.projectId ?? '';
    const editorTab = target.editorTab || 'subtitles';
    console.info('[AgentNavigation] 正在打开任务阶段', {
      projectId: projectId || 'current',
      lang: target.lang ?? '',
      editorTab,
    });
    try {
      const projects = useProjectStore.getState();
      const isOpen = projects.currentProject?.id === projectId;
      const isMain = projects.mainProject?.id === projectId;
      if (projectId && !isOpen && !isMain) {
        const project = await GetProject(projectId);
        useProjectStore.getState().openProject(project);
      }
      if (target.lang) useProjectStore.getState().switchLanguage(target.lang);
      const editor = useEditorStore.getState();
      editor.setSidePanelTab(target.editorTab || (target.panel === 'speakers' ? 'speakers' : 'subtitles'));
      if (target.subtitleId) editor.selectSubtitle(target.subtitleId);
      set({ currentView: 'translation' });
    } catch (e) {
      const message = errorText(e);
      console.error('[AgentNavigation] 打开任务阶段失败', { projectId, message });
      throw `无法打开对应编辑页面：${message}`;
    }
  },
}));
