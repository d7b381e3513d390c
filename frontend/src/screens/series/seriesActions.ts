// Opening an episode of the open series in a language, and saving the episode open in the editor
// before another one replaces it.
import { DeleteSeries, GetProject } from '../../bridge';
import { confirmDeletion, showAlert } from '../../stores/dialogStore';
import { saveProjectCopy } from '../../stores/projectSave';
import { useProjectStore } from '../../stores/projectStore';
import { useSeriesStore } from '../../stores/seriesStore';
import type { Series } from '../../types/models';
import { runState } from './seriesLogic';

const deleteSeriesQuestion = (name: string) => `确定要删除系列“${name}”及其所有分集吗？此操作不可恢复。`;

// Deletes a series with its episodes once the user agreed; the list is read again either way.
export async function deleteSeries(s: Series): Promise<void> {
  if (!(await confirmDeletion(deleteSeriesQuestion(s.name || '未命名系列')))) return;
  try {
    await DeleteSeries(s.id);
  } catch (e) {
    console.error('Failed to delete series:', e);
    void showAlert('删除失败');
  }
  void useSeriesStore.getState().loadSeriesList();
}

// Opens the episode in `lang` when that language has a project, else the episode itself. The
// episode stays the main project so the editor's language bar and the episode bar know the family.
export async function openEpisode(episodeId: string, lang: string): Promise<void> {
  const episode = await GetProject(episodeId);
  const child = lang ? episode.langChildren?.find((c) => c.lang === lang) : undefined;
  if (child) {
    try {
      const read = await GetProject(child.projectId);
      useProjectStore.setState({ currentProject: read, mainProject: episode });
      return;
    } catch (e) {
      console.warn('language project of the episode not readable, opening the episode:', e);
    }
  }
  useProjectStore.getState().openProject(episode);
}

// While the series run works on the episodes the save is left to the edits already stored; a save
// of an older copy only merges the page's own edits, so it never undoes the run's work either.
export async function saveOpenProject(): Promise<void> {
  const project = useProjectStore.getState().currentProject;
  if (!project) return;
  const series = useSeriesStore.getState();
  const state = runState(series.autoStatus, series.currentSeries);
  if (state === 'running' || state === 'pausing') return;
  await saveProjectCopy(project);
}
