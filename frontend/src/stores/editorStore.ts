// Layout and selection of the project editor that other parts of the frame touch: the side
// panel's tab and visibility, and the selected subtitle.
import { create } from 'zustand';

interface EditorState {
  sidePanelTab: string;
  sidePanelVisible: boolean;
  selectedSubtitleId: string;
  setSidePanelTab: (tab: string) => void;
  setSidePanelVisible: (visible: boolean) => void;
  selectSubtitle: (id: string) => void;
}

export const useEditorStore = create<EditorState>((set) => ({
  sidePanelTab: 'subtitles',
  sidePanelVisible: true,
  selectedSubtitleId: '',
  setSidePanelTab: (tab) => set({ sidePanelTab: tab }),
  setSidePanelVisible: (visible) => set({ sidePanelVisible: visible }),
  selectSubtitle: (id) => set({ selectedSubtitleId: id }),
}));
