// Media facts the editor asks for around playback: the source video's size for the subtitle-area
// editor, and the timeline thumbnails of the main video clip.
import { useEffect, useState } from 'react';
import {
  ExtractVideoFrames,
  GetMediaURLs,
  GetOriginalVideoDimensions,
  GetVideoServerPort,
  type VideoDimensions,
} from '../bridge/mediaMethods';

export const TILE_TARGET_PX = 40;
export const TILE_MARGIN_PX = 160;
// Thumbnails are extracted one per this many seconds.
export const FRAME_INTERVAL_S = 2;
const MEDIA_URL_BATCH = 500;

export type { VideoDimensions };

export interface EditorMediaApi {
  GetOriginalVideoDimensions(projectId: string): Promise<VideoDimensions>;
  GetVideoServerPort(): Promise<number>;
  ExtractVideoFrames(projectId: string): Promise<string[] | null>;
  GetMediaURLs(paths: string[]): Promise<Record<string, string>>;
}

export const editorMediaApi: EditorMediaApi = { GetOriginalVideoDimensions, GetVideoServerPort, ExtractVideoFrames, GetMediaURLs };

// The source video's size for the subtitle-area editor; 0 by 0 when it cannot be read, which makes
// the area editor use the playing video's own size.
export function useOriginalVideoDimensions(projectId: string, api: EditorMediaApi = editorMediaApi): VideoDimensions {
  const [dims, setDims] = useState<VideoDimensions>({ width: 0, height: 0 });
  useEffect(() => {
    if (!projectId) {
      setDims({ width: 0, height: 0 });
      return;
    }
    let live = true;
    api.GetOriginalVideoDimensions(projectId).then(
      (d) => {
        if (live) setDims({ width: Number(d?.width) || 0, height: Number(d?.height) || 0 });
      },
      (e) => {
        console.error('[SubtitleArea] 读取原视频尺寸失败，将使用当前预览尺寸：', e);
        if (live) setDims({ width: 0, height: 0 });
      },
    );
    return () => {
      live = false;
    };
  }, [projectId, api]);
  return dims;
}

export interface ProjectFrames {
  port: number;
  // Frame addresses in order; empty when none could be loaded.
  urls: string[];
}

const frameLoads = new Map<string, Promise<ProjectFrames>>();

// Once per project while the interface runs: concurrent callers share the call and a failure is
// not retried.
export function loadProjectFrames(projectId: string, api: EditorMediaApi = editorMediaApi): Promise<ProjectFrames> {
  const known = frameLoads.get(projectId);
  if (known) return known;
  const p = (async (): Promise<ProjectFrames> => {
    try {
      const [port, paths] = await Promise.all([api.GetVideoServerPort(), api.ExtractVideoFrames(projectId)]);
      const list = (paths ?? []).filter((x) => typeof x === 'string' && x !== '');
      const urls = new Map<string, string>();
      for (let i = 0; i < list.length; i += MEDIA_URL_BATCH) {
        const answer = (await api.GetMediaURLs(list.slice(i, i + MEDIA_URL_BATCH))) ?? {};
        for (const [k, v] of Object.entries(answer)) urls.set(k, v);
      }
      return { port: Number(port) || 0, urls: list.map((x) => urls.get(x) ?? '') };
    } catch (e) {
      console.error('Failed to load video frames:', e);
      return { port: 0, urls: [] };
    }
  })();
  frameLoads.set(projectId, p);
  return p;
}

export function forgetProjectFrames(): void {
  frameLoads.clear();
}

export interface ThumbnailTile {
  index: number;
  left: number;
  width: number;
  frame: number;
}

export interface TileInput {
  clipWidth: number;
  // The clip's left edge and the visible stretch, in the same pixel coordinates.
  clipLeft: number;
  visibleLeft: number;
  visibleRight: number;
  clipDuration: number;
  clipOffset: number;
  speed: number;
  frameCount: number;
}

// The tiles of the main clip that fall inside the visible stretch (with a margin), each with the
// frame it shows.
export function thumbnailTiles(input: TileInput): ThumbnailTile[] {
  const width = Math.max(0, input.clipWidth);
  const tiles = Math.max(1, Math.ceil(width / TILE_TARGET_PX));
  const tileWidth = Math.max(0.01, width / tiles);
  const d = input.clipDuration / tiles;
  const speed = input.speed > 0 ? input.speed : 1;
  const lo = input.visibleLeft - TILE_MARGIN_PX;
  const hi = input.visibleRight + TILE_MARGIN_PX;
  const out: ThumbnailTile[] = [];
  for (let i = 0; i < tiles; i++) {
    const left = input.clipLeft + i * tileWidth;
    if (left + tileWidth <= lo || left >= hi) continue;
    const raw = Math.floor((input.clipOffset + (i * d + d / 2) * speed) / FRAME_INTERVAL_S);
    const frame = input.frameCount > 0 ? Math.min(input.frameCount - 1, Math.max(0, raw)) : -1;
    out.push({ index: i, left: i * tileWidth, width: tileWidth, frame });
  }
  return out;
}
