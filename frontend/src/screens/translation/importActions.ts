// Creating projects from the translation home.
import { OpenProjectFromFile } from '../../bridge';
import type { UploadVideoDeps } from '../../media/uploadVideo';
import { errorText } from '../../bridge/runtime';
import { showAlert } from '../../stores/dialogStore';
import { useProjectStore } from '../../stores/projectStore';

// What the import action of the media engine needs of this interface.
export const uploadDeps: UploadVideoDeps = {
  clearMainProject: () => useProjectStore.getState().setMainProject(null),
  getMediaPreparation: (id) => useProjectStore.getState().mediaPreparation[id],
  setMediaPreparation: (id, entry) => useProjectStore.getState().setMediaPreparation(id, entry),
  setCurrentProject: (project) => useProjectStore.getState().setCurrentProject(project),
  addProject: (project) => useProjectStore.getState().addProject(project),
  showAlert,
};

export async function openProjectFile(): Promise<void> {
  try {
    const { project, notice } = await OpenProjectFromFile();
    useProjectStore.getState().openProject(project);
    useProjectStore.getState().addProject(project);
    if (notice) void showAlert(notice);
  } catch (e) {
    if (e !== 'cancelled') void showAlert(`打开工程失败：${errorText(e)}`);
  }
}
