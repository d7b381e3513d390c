// The main video clip's face on the timeline: a strip of thumbnails of the project's video.
import { useEffect, useState } from 'react';
import {
  editorMediaApi,
  loadProjectFrames,
  thumbnailTiles,
  type EditorMediaApi,
  type ProjectFrames,
  type TileInput,
} from './editorMedia';

export interface MainClipThumbnailsProps extends Omit<TileInput, 'speed' | 'frameCount'> {
  projectId: string;
  speed?: number;
  api?: EditorMediaApi;
}

export function MainClipThumbnails(props: MainClipThumbnailsProps) {
  const { projectId, api = editorMediaApi } = props;
  const [frames, setFrames] = useState<ProjectFrames | null>(null);
  useEffect(() => {
    let live = true;
    setFrames(null);
    if (!projectId) return;
    loadProjectFrames(projectId, api).then((f) => {
      if (live) setFrames(f);
    });
    return () => {
      live = false;
    };
  }, [projectId, api]);

  if (!frames) return <div className="flex h-full items-center px-2 text-xs text-white/70">加载帧...</div>;
  if (frames.urls.length === 0) return <div className="flex h-full items-center px-2 text-xs text-white/70">主视频</div>;
  const tiles = thumbnailTiles({
    clipWidth: props.clipWidth,
    clipLeft: props.clipLeft,
    visibleLeft: props.visibleLeft,
    visibleRight: props.visibleRight,
    clipDuration: props.clipDuration,
    clipOffset: props.clipOffset,
    speed: props.speed ?? 1,
    frameCount: frames.urls.length,
  });
  return (
    <div className="relative h-full w-full overflow-hidden">
      {frames.port > 0
        ? tiles.map((t) =>
            frames.urls[t.frame] ? (
              <img
                key={t.index}
                src={frames.urls[t.frame]}
                alt=""
                draggable={false}
                className="absolute top-0 h-full object-cover"
                style={{ left: t.left, width: t.width }}
              />
            ) : null,
          )
        : null}
    </div>
  );
}
