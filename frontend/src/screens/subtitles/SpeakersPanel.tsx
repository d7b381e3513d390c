// The "说话人" tab: the speakers of the spoken lines with their names, renamed in place, their
// original voice played line after line, and "统一配音" of all their lines with one voice.
import { useEffect, useMemo, useRef, useState } from 'react';
import { ChevronRight, Pause, Play, RefreshCw, UserRound, Wand2 } from 'lucide-react';
import { CloneBySpeaker } from '../../bridge/dubbingMethods';
import { errorText } from '../../bridge/runtime';
import { UpdateSpeaker } from '../../bridge/subtitleMethods';
import { Button, Field, IconButton, Select, TextInput, Tooltip, cx } from '../../components/ui';
import { toast } from '../../lib/toast';
import { getMediaURL } from '../../media/mediaUrl';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showConfirm } from '../../stores/dialogStore';
import { useEditorBusyStore } from '../../stores/editorBusyStore';
import { useResourceStore } from '../../stores/resourceStore';
import type { Project, SubtitleItem } from '../../types/models';
import { reloadOpenProject, useInstalledModels } from '../dubbing/DubbingPanel';
import { modelDisplayName } from '../dubbing/dubbingLogic';
import { useTargetModels } from '../dubbing/RedubControls';
import { TonePicker, useToneChoices, type ToneChoice } from '../dubbing/TonePicker';
import { AI_NOT_READY } from './SubtitleTable';
import { patchOpenProject } from './projectCopy';
import { projectSpeakers, type Speaker } from './speakers';

export const speakerDubbingConfirm = (speaker: string, model: string, tone: string) =>
  [
    `将使用本地服务对「${speaker}」的全部片段统一配音。`,
    '',
    `声音模型：${model}`,
    `参考音色：${tone || '原说话人参考音频'}`,
    '',
    '该操作可能耗时较久，确定继续？',
  ].join('\n');

interface UnifiedSettings {
  model: string;
  toneId: string;
  fine: boolean;
  models: ReturnType<typeof useTargetModels>;
  offered: { id: string; name: string }[];
  tones: ToneChoice[];
}

// The speaker's original audio, line after line in start order.
function usePlayAll() {
  const [playingId, setPlayingId] = useState('');
  const audio = useRef<HTMLAudioElement | null>(null);
  const stop = () => {
    audio.current?.pause();
    audio.current = null;
    setPlayingId('');
  };
  useEffect(() => stop, []);
  const play = async (speakerId: string, lines: SubtitleItem[]) => {
    if (playingId === speakerId) {
      stop();
      return;
    }
    stop();
    const queue = lines.filter((l) => !!l.originAudioPath).sort((a, b) => a.startTime - b.startTime);
    setPlayingId(speakerId);
    for (const line of queue) {
      let url: string;
      try {
        url = await getMediaURL(line.originAudioPath);
      } catch (e) {
        console.warn('[Speakers] 原声地址获取失败', e);
        continue;
      }
      const a = new Audio(url);
      audio.current = a;
      const ended = await new Promise<boolean>((resolve) => {
        a.onended = () => resolve(true);
        a.onpause = () => resolve(a.ended);
        a.onerror = () => resolve(true);
        a.play().catch(() => resolve(false));
      });
      if (!ended || audio.current !== a) return;
    }
    setPlayingId((cur) => (cur === speakerId ? '' : cur));
    audio.current = null;
  };
  return { playingId, play };
}

function SpeakerRow({
  project,
  speaker,
  lines,
  settings,
  player,
  mode,
}: {
  project: Project;
  speaker: Speaker;
  lines: SubtitleItem[];
  settings: UnifiedSettings;
  player: ReturnType<typeof usePlayAll>;
  mode: string;
}) {
  const busy = useEditorBusyStore((s) => !!s.busy.speakerCloning);
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const [running, setRunning] = useState(false);
  const unify = async () => {
    if (!aiReady) {
      toast.error(AI_NOT_READY);
      return;
    }
    if (settings.models.loading || !settings.models.data) {
      toast.error(settings.models.error || '正在加载当前目标语种支持的配音模型，请稍后重试');
      return;
    }
    if (settings.offered.length === 0 || !settings.model) {
      useResourceStore.getState().openSetupDialog();
      return;
    }
    const tone = settings.tones.find((t) => t.id === settings.toneId);
    if (!(await showConfirm(speakerDubbingConfirm(speaker.name, settings.model, tone?.name ?? '')))) return;
    const setBusy = useEditorBusyStore.getState().setBusy;
    setBusy('speakerCloning', true);
    setRunning(true);
    try {
      await CloneBySpeaker(
        project.id,
        speaker.id,
        settings.model,
        settings.fine,
        !!settings.toneId,
        settings.toneId,
        false,
        '',
      );
      await reloadOpenProject(project.id);
      toast.success('说话人统一配音完成');
    } catch (e) {
      toast.error(errorText(e) || '说话人统一配音失败');
    } finally {
      setBusy('speakerCloning', false);
      setRunning(false);
    }
  };
  const otherRunning = busy && !running;
  const [name, setName] = useState(speaker.name);
  useEffect(() => setName(speaker.name), [speaker.name]);
  const commit = () => {
    const next = name.trim();
    if (!next || next === speaker.name) {
      setName(speaker.name);
      return;
    }
    patchOpenProject(project.id, (p) => ({
      ...p,
      subtitles: (p.subtitles ?? []).map((s) => (s.speakerId === speaker.id ? { ...s, speakerName: next } : s)),
    }));
    UpdateSpeaker(project.id, speaker.id, next).catch((e) => console.error('Failed to rename speaker:', e));
  };
  return (
    <li className="flex items-center gap-2.5 border-b border-line px-3 py-2.5" data-testid="speaker-row">
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-accent-soft text-accent">
        <UserRound className="h-4 w-4" />
      </span>
      <div className="min-w-0 flex-1">
        <TextInput
          value={name}
          aria-label={`说话人名称 ${speaker.id}`}
          onChange={(e) => setName(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
          }}
          className="h-8"
        />
        <p className="mt-0.5 truncate font-mono text-[10px] text-ink-3">
          {speaker.id} · {lines.length} 条
        </p>
      </div>
      <IconButton
        label={player.playingId === speaker.id ? '停止播放' : '播放全部原声'}
        className="h-8 w-8"
        onClick={() => void player.play(speaker.id, lines)}
      >
        {player.playingId === speaker.id ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
      </IconButton>
      <Tooltip content={otherRunning ? '已有说话人配音任务进行中，请稍候' : ''}>
        <span className="inline-flex" tabIndex={otherRunning ? 0 : -1}>
          <Button
            size="sm"
            variant="subtle"
            disabled={otherRunning || running || mode !== 'local'}
            onClick={() => void unify()}
            data-testid="speaker-unify"
          >
            <Wand2 className="h-3.5 w-3.5" /> {running ? '配音中...' : '统一配音'}
          </Button>
        </span>
      </Tooltip>
    </li>
  );
}

export function SpeakersPanel({ project, mode }: { project: Project; mode: string }) {
  const items = (project.subtitles ?? []).filter((s) => !s.isBgm);
  const speakers = projectSpeakers(items);
  const models = useTargetModels(project, mode);
  const installed = useInstalledModels(mode === 'local');
  const offered = useMemo(
    () => (models.data ?? []).filter((m) => mode !== 'local' || !installed || installed.includes(m.id)),
    [models.data, installed, mode],
  );
  const tones = useToneChoices();
  const [model, setModel] = useState('');
  const [toneId, setToneId] = useState('');
  const [fine, setFine] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const player = usePlayAll();
  useEffect(() => {
    if (!offered.some((m) => m.id === model)) setModel(offered[0]?.id ?? '');
  }, [offered, model]);
  if (speakers.length === 0) {
    return <div className="px-6 py-12 text-center text-sm text-ink-3">暂无说话人</div>;
  }
  const settings: UnifiedSettings = { model, toneId, fine, models, offered, tones: tones.tones };
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ul className="min-h-0 flex-1 overflow-y-auto" data-testid="speakers-panel" aria-label="说话人">
        {speakers.map((s) => (
          <SpeakerRow
            key={s.id}
            project={project}
            speaker={s}
            lines={items.filter((i) => i.speakerId === s.id)}
            settings={settings}
            player={player}
            mode={mode}
          />
        ))}
      </ul>
      <section className="shrink-0 space-y-2.5 border-t border-line bg-surface-2 p-3" aria-label="统一配音设置">
        <button
          type="button"
          aria-expanded={settingsOpen}
          onClick={() => setSettingsOpen((o) => !o)}
          data-testid="unify-settings"
          className="flex w-full items-center gap-1.5 text-left text-xs font-semibold text-ink"
        >
          <ChevronRight className={cx('h-3.5 w-3.5 transition-transform', settingsOpen && 'rotate-90')} />
          统一配音设置
          <span className="ml-auto truncate font-normal text-ink-3">{model ? modelDisplayName(model) : ''}</span>
        </button>
        {settingsOpen && (
          <>
            <Field label="声音模型">
              {models.error ? (
                <p className="text-xs text-red-500">{models.error}</p>
              ) : (
                <Select
                  label="声音模型"
                  value={model}
                  onValueChange={setModel}
                  placeholder={models.loading ? '加载中...' : '无可用模型'}
                  options={offered.map((m) => ({ value: m.id, label: m.name || modelDisplayName(m.id) }))}
                />
              )}
            </Field>
            <Field label="参考音色">
              <div className="flex gap-1.5">
                <div className="min-w-0 flex-1">
                  <TonePicker
                    tones={tones.tones}
                    value={toneId}
                    onChange={setToneId}
                    label="参考音色"
                    emptyLabel="不指定，使用说话人参考音频"
                  />
                </div>
                <IconButton
                  label="刷新音色"
                  className="h-9 w-9"
                  disabled={tones.loading}
                  onClick={() => void tones.reload()}
                >
                  <RefreshCw className="h-4 w-4" />
                </IconButton>
              </div>
              {tones.error && <p className="text-[11px] text-red-500">{tones.error}</p>}
            </Field>
            <label className="flex items-start gap-2 text-xs text-ink-2">
              <input
                type="checkbox"
                checked={fine}
                onChange={(e) => setFine(e.target.checked)}
                className="mt-0.5 h-3.5 w-3.5 accent-[var(--accent)]"
              />
              精细配音（未指定音色时优先使用该说话人的聚合参考音频）
            </label>
          </>
        )}
      </section>
    </div>
  );
}
