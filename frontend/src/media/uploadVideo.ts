// The import of a single video from the translation home screen ("新项目").
import { useCallback, useRef, useState } from 'react';
import { errorText } from '../bridge/runtime';
import { UploadVideo } from '../bridge/mediaMethods';
import type { Project } from '../types/models';
import { STARTING_PREPARATION, type MediaPreparationEntry } from './mediaPreparation';

export const UPLOAD_LABEL = '新项目';
export const UPLOAD_BUSY_LABEL = '上传中...';
export const UPLOAD_TOOLTIP = '视频精译：选择单个视频进行翻译';
export const UPLOAD_CAPTION = '视频精译 · 翻译单个视频';
export const UPLOAD_FORMATS_HINT = '支持格式: MP4, MOV, AVI';
export const UPLOAD_FAILED_ALERT = '视频上传失败';
// A cancelled file dialog: no alert.
export const NO_FILE_SELECTED = 'no file selected';

export interface UploadVideoDeps {
  uploadVideo?: () => Promise<Project>;
  clearMainProject: () => void;
  getMediaPreparation: (projectId: string) => MediaPreparationEntry | undefined;
  setMediaPreparation: (projectId: string, entry: MediaPreparationEntry) => void;
  setCurrentProject: (project: Project) => void;
  addProject: (project: Project) => void;
  showAlert: (message: string) => unknown;
}

// Creates the project through the file dialog and opens it; the media are prepared in the
// background. Returns the project, or null when nothing was created.
export async function uploadVideoAction(deps: UploadVideoDeps): Promise<Project | null> {
  let project: Project;
  try {
    project = await (deps.uploadVideo ?? UploadVideo)();
  } catch (e) {
    const text = errorText(e);
    if (text !== NO_FILE_SELECTED) {
      // A refusal the application words for the user (a file that is no video, say) goes under
      // the alert and is no fault of the page: the console only notes it. Internal texts stay in
      // the log as errors.
      const reason = /[\u4e00-\u9fff]/.test(text) ? text.replace(/: \/.*$/s, '') : '';
      if (reason) console.warn('Upload refused:', text);
      else console.error('Upload failed:', text);
      void deps.showAlert(reason ? `${UPLOAD_FAILED_ALERT}\n${reason}` : UPLOAD_FAILED_ALERT);
    }
    return null;
  }
  console.log('Project created:', project);
  deps.clearMainProject();
  // An event of the preparation may have come first; it is newer than this starting state.
  if (!deps.getMediaPreparation(project.id)) deps.setMediaPreparation(project.id, { ...STARTING_PREPARATION });
  deps.setCurrentProject(project);
  deps.addProject(project);
  return project;
}

// The action with its running state, for the screen that disables its creation buttons meanwhile.
export function useUploadVideo(deps: UploadVideoDeps): { uploading: boolean; upload: () => Promise<Project | null> } {
  const [uploading, setUploading] = useState(false);
  const running = useRef(false);
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const upload = useCallback(async () => {
    if (running.current) return null;
    running.current = true;
    setUploading(true);
    try {
      return await uploadVideoAction(depsRef.current);
    } finally {
      running.current = false;
      setUploading(false);
    }
  }, []);
  return { uploading, upload };
}
