// The right panel's "配音编辑器" for a dubbed line: the segment's voice and background volume. The
// line's re-dubbing options join it here.
import { useEffect, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { GetProject } from '../../bridge';
import { AdjustSegmentVolume } from '../../bridge/subtitleMethods';
import { errorText } from '../../bridge/runtime';
import { Button } from '../../components/ui';
import { needsRedub } from '../../lib/redub';
import { toast } from '../../lib/toast';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showAlert } from '../../stores/dialogStore';
import { UnbuiltNote } from '../../components/NotAvailable';
import { showUnbuiltNotice } from '../../stores/unbuiltNoticeStore';
import type { Project, SubtitleItem } from '../../types/models';
import { patchOpenProject } from './projectCopy';
import { AI_NOT_READY } from './SubtitleTable';

const volumeOf = (v: number | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : 1);

function Slider({ id, label, value, onValue }: { id: string; label: string; value: number; onValue: (v: number) => void }) {
  return (
    <div className="space-y-1">
      <div className="flex items-center justify-between text-xs">
        <label htmlFor={id} className="font-medium text-ink-2">
          {label}
        </label>
        <span className="font-mono text-ink tabular-nums">{value.toFixed(2)}</span>
      </div>
      <input
        id={id}
        type="range"
        min={0}
        max={2}
        step={0.05}
        value={value}
        onChange={(e) => onValue(Number(e.target.value))}
        className="w-full accent-[var(--accent)]"
      />
    </div>
  );
}

export function SegmentVolume({ project, item }: { project: Project; item: SubtitleItem }) {
  const ready = useAIServiceStatusStore((s) => s.status === 'ready');
  const [vocal, setVocal] = useState(volumeOf(item.vocalVolume));
  const [bgm, setBgm] = useState(volumeOf(item.bgmVolume));
  const [running, setRunning] = useState(false);
  useEffect(() => {
    setVocal(volumeOf(item.vocalVolume));
    setBgm(volumeOf(item.bgmVolume));
  }, [item.id, item.vocalVolume, item.bgmVolume]);

  const apply = async () => {
    if (!ready) {
      void showAlert(AI_NOT_READY);
      return;
    }
    setRunning(true);
    try {
      await AdjustSegmentVolume(project.id, item.id, vocal, bgm);
      const fresh = await GetProject(project.id);
      patchOpenProject(project.id, () => fresh);
    } catch (e) {
      toast.error(`音量调节失败: ${errorText(e)}`);
    } finally {
      setRunning(false);
    }
  };

  return (
    <section className="space-y-3 rounded-xl border border-line bg-surface-2 p-3" aria-label="片段音量">
      <Slider id="seg-vocal" label="人声音量" value={vocal} onValue={setVocal} />
      <Slider id="seg-bgm" label="背景音量" value={bgm} onValue={setBgm} />
      <Button size="sm" className="w-full" disabled={running || !ready} onClick={() => void apply()}>
        {running ? '应用音量中...' : '应用片段音量'}
      </Button>
    </section>
  );
}

export function DubbingEditorPanel({ project, item }: { project: Project; item: SubtitleItem }) {
  const stale = needsRedub(item);
  return (
    <div className="space-y-4" data-testid="dubbing-editor">
      <SegmentVolume project={project} item={item} />
      <Button size="sm" variant={stale ? 'primary' : 'secondary'} className="w-full" onClick={() => showUnbuiltNotice('重新生成音频')}>
        <RefreshCw className="h-4 w-4" />
        {stale ? '⚠️ 重新配音 (已修改)' : '重新生成音频'}
      </Button>
      <UnbuiltNote>单句配音暂未开放</UnbuiltNote>
    </div>
  );
}
