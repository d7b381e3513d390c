// Creating projects from the translation home.
import { OpenProjectFromFile, UploadVideo } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { showAlert } from '../../stores/dialogStore';
import { useProjectStore } from '../../stores/projectStore';
import type { Project } from '../../types/models';

export async function uploadVideo(): Promise<Project | null> {
  try {
    const project = await UploadVideo();
    console.log('Project created:', project);
    const store = useProjectStore.getState();
    store.setMainProject(null);
    if (!store.mediaPreparation[project.id]) {
      store.setMediaPreparation(project.id, { progress: 0, status: 'processing', message: '正在加载视频...' });
    }
    store.setCurrentProject(project);
    store.addProject(project);
    return project;
  } catch (e) {
    if (e !== 'no file selected') void showAlert('视频上传失败');
    return null;
  }
}

export async function openProjectFile(): Promise<void> {
  try {
    const project = await OpenProjectFromFile();
    useProjectStore.getState().openProject(project);
    useProjectStore.getState().addProject(project);
  } catch (e) {
    if (e !== 'cancelled') void showAlert(`打开工程失败：${errorText(e)}`);
  }
}
