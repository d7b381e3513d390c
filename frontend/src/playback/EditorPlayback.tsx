// What the project editor mounts for playback: the continuous preview request, the hand-over of its
// paths to the players, and the players with the comparison view.
import type { Project } from '../types/models';
import { PlaybackPanel, type PlaybackPanelProps } from './players';
import { transportStore as defaultStore, useTransport } from './transportStore';
import { usePlaybackPreview, usePlayerPreviewPaths } from './usePlaybackPreview';

export interface EditorPlaybackProps extends Omit<PlaybackPanelProps, 'dubbedPreviewPath' | 'originalPreviewPath'> {
  project: Project | null;
  // Off: the players always play the timeline segment by segment.
  previewEnabled?: boolean;
}

export function EditorPlayback({ project, store = defaultStore, previewEnabled = true, ...rest }: EditorPlaybackProps) {
  const preview = usePlaybackPreview(project, { enabled: previewEnabled, api: rest.api });
  const playing = useTransport((s) => s.isPlaying, store);
  const paths = usePlayerPreviewPaths(project, preview, playing);
  return (
    <PlaybackPanel
      {...rest}
      project={project}
      store={store}
      dubbedPreviewPath={paths.dubbedPath}
      originalPreviewPath={paths.originalPath}
    />
  );
}
