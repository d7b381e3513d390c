// Layout and selection of the project editor that other parts of the frame touch: the sidebar's
// tab, the right panel (the inspector of the selected line) and the selected line, and the
// processing mode of the extraction panel.
import { create } from 'zustand';
import type { ProcessingMode } from '../screens/subtitles/subtitleJob';

// What the right panel shows for the selected line.
export type RightPanelTab = 'subtitle' | 'dubbing';

interface EditorState {
  // The sidebar's tab: "subtitles" (the line table) or "speakers".
  sidePanelTab: string;
  // Whether the right panel shows the selected line.
  sidePanelVisible: boolean;
  selectedSubtitleId: string;
  rightPanelTab: RightPanelTab;
  processingMode: ProcessingMode;
  // The analysis settings dialog ("项目设置").
  settingsOpen: boolean;
  setSettingsOpen: (open: boolean) => void;
  setSidePanelTab: (tab: string) => void;
  setSidePanelVisible: (visible: boolean) => void;
  // Selecting a line opens the right panel on it; the empty id closes it.
  selectSubtitle: (id: string) => void;
  setRightPanelTab: (tab: RightPanelTab) => void;
  setProcessingMode: (mode: ProcessingMode) => void;
  // A project was opened: the editor starts afresh, keeping only a selected line the project has
  // (one chosen by whoever opened it).
  resetForProject: (lineIds: string[]) => void;
}

export const useEditorStore = create<EditorState>((set) => ({
  sidePanelTab: 'subtitles',
  sidePanelVisible: true,
  selectedSubtitleId: '',
  rightPanelTab: 'subtitle',
  processingMode: 'speech',
  settingsOpen: false,
  setSettingsOpen: (open) => set({ settingsOpen: open }),
  setSidePanelTab: (tab) => set({ sidePanelTab: tab }),
  setSidePanelVisible: (visible) =>
    set(visible ? { sidePanelVisible: true } : { sidePanelVisible: false, selectedSubtitleId: '' }),
  selectSubtitle: (id) => set(id ? { selectedSubtitleId: id, sidePanelVisible: true } : { selectedSubtitleId: '' }),
  setRightPanelTab: (tab) => set({ rightPanelTab: tab }),
  setProcessingMode: (mode) => set({ processingMode: mode }),
  resetForProject: (lineIds) =>
    set((s) => ({
      selectedSubtitleId: lineIds.includes(s.selectedSubtitleId) ? s.selectedSubtitleId : '',
      rightPanelTab: 'subtitle',
      processingMode: 'speech',
      settingsOpen: false,
    })),
}));
