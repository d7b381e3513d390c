// The interface's project store: the open project (shown in the editor), the main project of a
// multi-language project, the project list, and per-project translating, cloning and media
// preparation states fed by the application's events.
import { create } from 'zustand';
import { createMediaPreparationSlice, type MediaPreparationSlice } from '../media/mediaPreparation';
import type { Project } from '../types/models';

export interface ProgressState {
  progress: number;
  message: string;
  lang?: string;
}

export type { MediaPreparationEntry } from '../media/mediaPreparation';

interface ProjectState extends MediaPreparationSlice {
  currentProject: Project | null;
  mainProject: Project | null;
  projects: Project[];
  translating: Record<string, ProgressState>;
  cloning: Record<string, ProgressState>;

  setCurrentProject: (project: Project | null) => void;
  setMainProject: (project: Project | null) => void;
  // Opens a project in the editor; a project with language children opens as a multi-language
  // project (it becomes the main project too).
  openProject: (project: Project) => void;
  closeProject: () => void;
  // Shows the language child of the main project for `lang` (or the main project for its own).
  switchLanguage: (lang: string) => void;
  setProjects: (projects: Project[]) => void;
  addProject: (project: Project) => void;
  updateProjectStatus: (projectId: string, status: string) => void;
  setTranslating: (projectId: string, state: ProgressState | null) => void;
  setCloning: (projectId: string, state: ProgressState | null) => void;
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

export const useProjectStore = create<ProjectState>((set, get, api) => ({
  ...createMediaPreparationSlice<ProjectState>(set, get, api),
  currentProject: null,
  mainProject: null,
  projects: [],
  translating: {},
  cloning: {},

  setCurrentProject: (project) => set({ currentProject: project }),
  setMainProject: (project) => set({ mainProject: project }),

  openProject: (project) => {
    const hasChildren = (project.langChildren?.length ?? 0) > 0;
    set({ currentProject: project, mainProject: hasChildren ? project : null });
  },

  closeProject: () => set({ currentProject: null, mainProject: null }),

  switchLanguage: (lang) => {
    const main = get().mainProject;
    if (!main) return;
    if (main.tgtLang === lang) {
      set({ currentProject: main });
      return;
    }
    const child = main.langChildren?.find((c) => c.lang === lang);
    if (!child) return;
    const current = get().currentProject;
    if (current?.id === child.projectId) return;
    // The child's record is read by whoever opens it; until then the main project stays shown.
    set({ currentProject: { ...main, id: child.projectId, tgtLang: lang, parentId: main.id, isLangChild: true } });
  },

  setProjects: (projects) => set({ projects }),

  addProject: (project) =>
    set((s) => ({ projects: [project, ...s.projects.filter((p) => p.id !== project.id)] })),

  updateProjectStatus: (projectId, status) =>
    set((s) => ({
      currentProject:
        s.currentProject?.id === projectId ? { ...s.currentProject, status } : s.currentProject,
      mainProject: s.mainProject?.id === projectId ? { ...s.mainProject, status } : s.mainProject,
      projects: s.projects.map((p) => (p.id === projectId ? { ...p, status } : p)),
    })),

  setTranslating: (projectId, state) =>
    set((s) => ({ translating: state ? { ...s.translating, [projectId]: state } : without(s.translating, projectId) })),

  setCloning: (projectId, state) =>
    set((s) => ({ cloning: state ? { ...s.cloning, [projectId]: state } : without(s.cloning, projectId) })),
}));
