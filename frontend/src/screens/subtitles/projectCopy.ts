// Changes to the editor's copy of the open project, made at once while the application saves them.
import { useProjectStore } from '../../stores/projectStore';
import type { Project, SubtitleItem, SubtitleStyle } from '../../types/models';

export function patchOpenProject(projectId: string, change: (p: Project) => Project): void {
  const store = useProjectStore.getState();
  const open = store.currentProject;
  if (!open || open.id !== projectId) return;
  store.setCurrentProject(change(open));
}

export function patchItem(projectId: string, itemId: string, changes: Partial<SubtitleItem>): void {
  patchOpenProject(projectId, (p) => ({
    ...p,
    subtitles: (p.subtitles ?? []).map((s) => (s.id === itemId ? { ...s, ...changes } : s)),
  }));
}

export function patchAllStyles(projectId: string, style: Partial<SubtitleStyle>): void {
  patchOpenProject(projectId, (p) => ({
    ...p,
    subtitles: (p.subtitles ?? []).map((s) => ({ ...s, style: { ...s.style, ...style } })),
  }));
}

// The style the editor shows for all lines: the first spoken line's.
export function leadStyle(project: Project | null): Partial<SubtitleStyle> {
  const first = (project?.subtitles ?? []).find((s) => !s.isBgm);
  return first?.style ?? {};
}
