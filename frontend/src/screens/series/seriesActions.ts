// Opening an episode of the open series in a language, and saving the episode open in the editor
// before another one replaces it.
import { GetProject } from '../../bridge';
import { saveProjectCopy } from '../../stores/projectSave';
import { useProjectStore } from '../../stores/projectStore';
import { useSeriesStore } from '../../stores/seriesStore';
import { runState } from './seriesLogic';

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
