// The right panel's "配音编辑器" for a dubbed line: the segment's voice and background volume, and
// its re-dub with the chosen model and, in local mode, fine dubbing and reference voices.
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
import { RegenerateSegmentWithParams } from '../../bridge/dubbingMethods';
import { reloadOpenProject } from '../dubbing/DubbingPanel';
import { lineModel, redubRequest } from '../dubbing/dubbingLogic';
import { ModelChoice, useTargetModels } from '../dubbing/RedubControls';
import { TonePicker, useToneChoices } from '../dubbing/TonePicker';
import type { Project, SubtitleItem } from '../../types/models';
import { patchOpenProject } from './projectCopy';
import { AI_NOT_READY } from './SubtitleTable';

const volumeOf = (v: number | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : 1);

function Slider({
  id,
  label,
  value,
  onValue,
}: {
  id: string;
  label: string;
  value: number;
  onValue: (v: number) => void;
}) {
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

export function DubbingEditorPanel({ project, item, mode }: { project: Project; item: SubtitleItem; mode: string }) {
  const stale = needsRedub(item);
  const local = mode === 'local';
  const models = useTargetModels(project, mode);
  const [model, setModel] = useState(lineModel(item));
  const tones = useToneChoices();
  const [fine, setFine] = useState(false);
  const [toneOn, setToneOn] = useState(false);
  const [toneId, setToneId] = useState('');
  const [emotionOn, setEmotionOn] = useState(false);
  const [emotionId, setEmotionId] = useState('');
  const [running, setRunning] = useState(false);

  useEffect(() => {
    const offered = models.data;
    if (!offered) return;
    setModel((cur) => (offered.some((m) => m.id === cur) ? cur : (offered[0]?.id ?? '')));
  }, [models.data]);

  // Straight to the re-dub: this editor does not consult the busy registry.
  const regenerate = async () => {
    setRunning(true);
    try {
      await RegenerateSegmentWithParams(
        project.id,
        item.id,
        redubRequest(item, mode, {
          model,
          enableFineDubbing: local && fine,
          refToneEnabled: local && toneOn && !!toneId,
          refToneId: local && toneOn ? toneId : '',
          refEmotionEnabled: local && emotionOn && !!emotionId,
          refEmotionId: local && emotionOn ? emotionId : '',
        }),
      );
      await reloadOpenProject(project.id);
    } catch (e) {
      toast.error(`重新生成音频失败: ${errorText(e)}`);
    } finally {
      setRunning(false);
    }
  };

  const check = (label: string, on: boolean, set: (v: boolean) => void) => (
    <label className="flex items-center gap-2 text-xs text-ink-2">
      <input
        type="checkbox"
        checked={on}
        onChange={(e) => set(e.target.checked)}
        className="h-3.5 w-3.5 accent-[var(--accent)]"
      />
      {label}
    </label>
  );

  return (
    <div className="space-y-4" data-testid="dubbing-editor">
      <SegmentVolume project={project} item={item} />
      <ModelChoice models={models} recorded={lineModel(item)} value={model} onChange={setModel} label="配音模型" />
      {local && (
        <section className="space-y-2.5 rounded-xl border border-line bg-surface-2 p-3" aria-label="单句高级选项">
          <h4 className="text-xs font-semibold text-ink">单句高级选项</h4>
          {check('精细配音', fine, setFine)}
          {check('参考音色', toneOn, setToneOn)}
          {toneOn && <TonePicker tones={tones.tones} value={toneId} onChange={setToneId} label="参考音色" />}
          {check('参考情绪', emotionOn, setEmotionOn)}
          {emotionOn && <TonePicker tones={tones.tones} value={emotionId} onChange={setEmotionId} label="参考情绪" />}
          {tones.error && (toneOn || emotionOn) && <p className="text-[11px] text-red-500">{tones.error}</p>}
        </section>
      )}
      <Button
        size="sm"
        variant={stale ? 'primary' : 'secondary'}
        className="w-full"
        disabled={running || !model}
        onClick={() => void regenerate()}
        data-testid="dubbing-editor-regenerate"
      >
        <RefreshCw className="h-4 w-4" />
        {running ? '重新生成中...' : stale ? '⚠️ 重新配音 (已修改)' : '重新生成音频'}
      </Button>
    </div>
  );
}
