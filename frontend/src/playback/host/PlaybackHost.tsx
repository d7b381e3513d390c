// A bare page around the editor's playback modules: opens one project (?project=<id>) with plain
// transport controls, so the players can be exercised against the real application before the
// editor screens exist. ?preview=0 turns the continuous preview request off.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Toaster } from 'sonner';
import { call, signalReady } from '../../bridge/runtime';
import type { Project } from '../../types/models';
import { EditorPlayback } from '../EditorPlayback';
import type { PlaybackEngine } from '../engine';
import { createTransportStore, useTransport } from '../transportStore';
import type { EngineSnapshot, PlaybackPlan, PlaybackSegment } from '../types';

interface HostRecord {
  time: number;
  snapshot: EngineSnapshot;
}

interface HostWindow {
  store: ReturnType<typeof createTransportStore>;
  snapshots: HostRecord[];
  segments: { main: string[]; comparison: string[] };
  engines: { main: PlaybackEngine | null; comparison: PlaybackEngine | null };
  plans: { main: PlaybackPlan | null; comparison: PlaybackPlan | null };
  project: Project | null;
}

declare global {
  interface Window {
    __playbackHost?: HostWindow;
  }
}

const params = new URLSearchParams(window.location.search);

export function PlaybackHost() {
  const projectId = params.get('project') ?? '';
  const previewEnabled = params.get('preview') !== '0';
  const store = useMemo(() => createTransportStore(), []);
  const host = useMemo<HostWindow>(
    () => ({
      store,
      snapshots: [],
      segments: { main: [], comparison: [] },
      engines: { main: null, comparison: null },
      plans: { main: null, comparison: null },
      project: null,
    }),
    [store],
  );
  window.__playbackHost = host;
  const [project, setProject] = useState<Project | null>(null);
  const [error, setError] = useState('');
  const [seekText, setSeekText] = useState('');
  const [snapshot, setSnapshot] = useState<EngineSnapshot | null>(null);
  const isPlaying = useTransport((s) => s.isPlaying, store);
  const currentTime = useTransport((s) => s.currentTime, store);
  const duration = useTransport((s) => s.duration, store);

  useEffect(() => {
    signalReady();
    if (!projectId) {
      setError('no project');
      return;
    }
    call<Project>('GetProject', projectId).then(
      (p) => {
        host.project = p;
        setProject(p);
      },
      (e) => setError(String(e)),
    );
  }, [projectId, host]);

  const onMainEngine = useCallback(
    (engine: PlaybackEngine | null, plan: PlaybackPlan | null) => {
      host.engines.main = engine;
      host.plans.main = plan;
      if (!engine) return;
      const tick = () => {
        if (host.engines.main !== engine) return;
        const s = engine.getSnapshot();
        const last = host.snapshots[host.snapshots.length - 1]?.snapshot;
        if (!last || last.status !== s.status || last.position !== s.position || last.error?.message !== s.error?.message) {
          host.snapshots.push({ time: performance.now(), snapshot: s });
          setSnapshot(s);
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    [host],
  );
  const onComparisonEngine = useCallback(
    (engine: PlaybackEngine | null, plan: PlaybackPlan | null) => {
      host.engines.comparison = engine;
      host.plans.comparison = plan;
    },
    [host],
  );
  const onMainSegment = useCallback((seg: PlaybackSegment | null) => {
    if (seg) host.segments.main.push(seg.id);
  }, [host]);
  const onComparisonSegment = useCallback((seg: PlaybackSegment | null) => {
    if (seg) host.segments.comparison.push(seg.id);
  }, [host]);

  const button = 'rounded border border-white/30 px-3 py-1 text-sm';
  return (
    <div className="flex h-screen flex-col gap-2 bg-neutral-900 p-3 text-white">
      <Toaster />
      <div className="min-h-0 flex-1">
        {project ? (
          <EditorPlayback
            project={project}
            store={store}
            previewEnabled={previewEnabled}
            onMainEngine={onMainEngine}
            onComparisonEngine={onComparisonEngine}
            onMainSegment={onMainSegment}
            onComparisonSegment={onComparisonSegment}
          />
        ) : (
          <div data-testid="host-message">{error || '加载中'}</div>
        )}
      </div>
      <div className="flex items-center gap-2">
        <button type="button" data-testid="play-toggle" className={button} disabled={!project} onClick={() => store.getState().togglePlaying()}>
          {isPlaying ? '暂停' : '播放'}
        </button>
        <input
          data-testid="seek-input"
          className="w-24 rounded bg-neutral-800 px-2 py-1 text-sm"
          value={seekText}
          onChange={(e) => setSeekText(e.target.value)}
        />
        <button type="button" data-testid="seek-button" className={button} onClick={() => store.getState().seek(Number(seekText))}>
          定位
        </button>
        <span data-testid="host-status" className="text-xs">
          {snapshot?.status ?? 'idle'} {currentTime.toFixed(2)} / {duration.toFixed(2)}
        </span>
      </div>
    </div>
  );
}
