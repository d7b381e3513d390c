// React side of the continuous preview request.
import { useEffect, useMemo, useRef, useState } from 'react';
import { toast } from '../lib/toast';
import { subscribe } from '../bridge/runtime';
import type { Project } from '../types/models';
import { playbackApi, type PlaybackApi } from './api';
import {
  emptyPreviewState,
  nextHandedPaths,
  previewKey,
  PreviewRequestController,
  type HandedPaths,
  type PreviewState,
} from './previewRequest';

export interface UsePlaybackPreviewOptions {
  enabled?: boolean;
  api?: Pick<PlaybackApi, 'PreparePlaybackPreview'>;
}

// The preview state of the current project (empty paths while none can be used).
export function usePlaybackPreview(project: Project | null, options: UsePlaybackPreviewOptions = {}): PreviewState {
  const enabled = options.enabled ?? true;
  const api = options.api ?? playbackApi;
  const [state, setState] = useState<PreviewState>(() => emptyPreviewState());
  const controller = useRef<PreviewRequestController | null>(null);

  useEffect(() => {
    if (!enabled) return;
    const c = new PreviewRequestController({
      api,
      subscribe,
      notifyError: (message) => toast.error(message),
      warn: (message, error) => console.warn(message, error),
      onChange: setState,
    });
    controller.current = c;
    return () => {
      c.dispose();
      controller.current = null;
      setState(emptyPreviewState());
    };
  }, [enabled, api]);

  useEffect(() => {
    controller.current?.update(enabled ? project : null);
  }, [project, enabled]);

  return state;
}

// The preview paths handed to the players: they change only while playback is paused.
export function usePlayerPreviewPaths(project: Project | null, state: PreviewState, playing: boolean): HandedPaths {
  const projectId = project?.id ?? '';
  const key = useMemo(() => previewKey(project), [project]);
  const [handed, setHanded] = useState<HandedPaths>({ projectId, dubbedPath: '', originalPath: '' });
  const next = nextHandedPaths(handed, state, projectId, key, playing);
  useEffect(() => {
    if (next !== handed) setHanded(next);
  }, [next, handed]);
  return next;
}
