// Saving the editor's copy of a project. The copy carries the revision it was read at, so the
// application merges the page's edits into whatever a job stored since instead of undoing it. A
// copy too old to merge is refused with a message asking to reload: the stored project is read
// into the editor then, so the user sees the jobs' results and the next save goes through.
import { GetProject, SaveProject } from '../bridge';
import { errorText } from '../bridge/runtime';
import type { Project } from '../types/models';
import { useProjectStore } from './projectStore';

export const PROJECT_RELOAD_NEEDED = '项目已被其他操作更新，请重新加载项目后再保存';

export async function saveProjectCopy(project: Project): Promise<void> {
  try {
    await SaveProject(project);
  } catch (e) {
    if (errorText(e) === PROJECT_RELOAD_NEEDED) {
      try {
        const fresh = await GetProject(project.id);
        const store = useProjectStore.getState();
        if (store.currentProject?.id === fresh.id) store.setCurrentProject(fresh);
      } catch (again) {
        console.error('Failed to reload the project after a refused save:', again);
      }
    }
    throw e;
  }
}
