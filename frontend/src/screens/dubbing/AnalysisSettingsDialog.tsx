// "项目设置": the languages, speech-recognition engine, separation engine and speaker count of an
// analysis, and its start in the mode chosen on the processing-mode bar.
import { useEffect, useMemo, useState } from 'react';
import { Check, Settings2 } from 'lucide-react';
import {
  AnalyzeVideoMultiLang,
  AnalyzeVideoMultiLangWithOCR,
  AnalyzeVideoMultiLangWithOCRAndRemoval,
  GetProject,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Dialog, Field, Select, cx } from '../../components/ui';
import { useASRProviders, useLanguagesForMode } from '../../hooks/providerLists';
import { NO_AUDIO_REASON } from '../../lib/mediaFailure';
import { toast } from '../../lib/toast';
import { transportStore } from '../../playback/transportStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { useProjectStore } from '../../stores/projectStore';
import { useResourceStore } from '../../stores/resourceStore';
import { useSubtitleAreaStore } from '../../stores/subtitleAreaStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import type { ProcessingMode } from '../subtitles/subtitleJob';
import { parseSpeakerCount, toggleCode } from './dubbingLogic';
import { SpeakerCountField } from './SpeakerCountField';

const SEPARATION = [
  { value: 'qk-s01', label: '人声与背景音分离' },
  { value: 'qk-s02', label: '去除背景音乐，保留对白与环境音' },
];

const GPU_BLOCKED = '本地GPU正在处理其他任务，请等待完成或暂停剧集后再操作';

// The product's own recognition engines are installed resources; other providers are services.
const isEngineCode = (id: string) => /^qk-a\d+$/i.test(id.trim());

export function AnalysisSettingsDialog({
  open,
  onClose,
  project,
  mode,
  serviceMode,
}: {
  open: boolean;
  onClose: () => void;
  project: Project;
  mode: ProcessingMode;
  serviceMode: string;
}) {
  // Asked afresh at each opening: a service started since the last failure is found.
  const langs = useLanguagesForMode(serviceMode, open);
  const [source, setSource] = useState('zh');
  const [targets, setTargets] = useState<string[]>([]);
  const [engine, setEngine] = useState('qk-a01');
  const [separation, setSeparation] = useState('qk-s01');
  const [speakers, setSpeakers] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const providers = useASRProviders(serviceMode, source, open);
  const gpuBlocked = useGpuStatusStore((s) => s.status.localAIBlocked);

  useEffect(() => {
    if (!open) return;
    setSource(project.srcLang || 'zh');
    setTargets(project.targetLangs?.length ? project.targetLangs : project.tgtLang ? [project.tgtLang] : []);
    setSpeakers('');
  }, [open, project.id]);

  const providerList = providers.data ?? [];
  useEffect(() => {
    if (providerList.length > 0 && !providerList.some((p) => p.id === engine)) {
      setEngine(providerList.some((p) => p.id === 'qk-a01') ? 'qk-a01' : providerList[0].id);
    }
  }, [providerList, engine]);

  const sources = langs.data?.sources ?? [];
  const targetList = useMemo(() => langs.data?.targets ?? [], [langs.data]);
  const validTargets = targets.filter((t) => targetList.some((l) => l.code === t));

  const noAudio = !!project.noAudioStream;
  // Without the lists nothing can be checked; their failure is shown in the dialog.
  const listFailure = langs.error || providers.error;

  const submit = async () => {
    if (noAudio) return;
    if (serviceMode !== 'local') {
      toast.error('当前仅支持本地服务处理');
      return;
    }
    if (listFailure) {
      toast.error(listFailure);
      return;
    }
    if (!langs.data || providers.loading) {
      toast.error('正在加载可用语种与识别服务，请稍候');
      return;
    }
    if (!sources.some((l) => l.code === source)) {
      toast.error('请选择当前服务支持的原视频语种');
      return;
    }
    if (validTargets.length === 0) {
      toast.error('请选择当前服务支持的目标语种');
      return;
    }
    if (!engine) {
      toast.error('请选择说话人识别服务商');
      return;
    }
    if (gpuBlocked) {
      toast.error(GPU_BLOCKED);
      return;
    }
    const installed = langs.data.available;
    if (isEngineCode(engine) && installed && !installed.includes(engine)) {
      toast.error('当前识别模型尚未安装，前往资源管理下载');
      useResourceStore.getState().openSetupDialog();
      return;
    }
    const count = parseSpeakerCount(speakers);
    const areas = useSubtitleAreaStore.getState().areas;
    transportStore.getState().setPlaying(false);
    setSubmitting(true);
    onClose();
    const jobs = useSubtitleJobStore.getState();
    jobs.setStarting(mode);
    try {
      if (mode === 'fusion' || mode === 'fusion_remove') {
        const analyze = mode === 'fusion' ? AnalyzeVideoMultiLangWithOCR : AnalyzeVideoMultiLangWithOCRAndRemoval;
        await analyze(project.id, source, validTargets, serviceMode, engine, separation, count, areas);
      } else {
        await AnalyzeVideoMultiLang(project.id, source, validTargets, serviceMode, engine, separation, count);
      }
      const fresh = await GetProject(project.id);
      const store = useProjectStore.getState();
      if (store.currentProject?.id === fresh.id) store.setCurrentProject(fresh);
    } catch (e) {
      toast.error(`启动分析失败：${errorText(e)}`);
    } finally {
      useSubtitleJobStore.getState().setStarting(null);
      setSubmitting(false);
    }
  };

  const toggleTarget = (code: string) => setTargets((t) => toggleCode(t, code));

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="项目设置"
      icon={<Settings2 className="h-4 w-4 text-accent" />}
      width="max-w-xl"
      testId="analysis-settings"
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            取消
          </Button>
          <Button
            variant="primary"
            onClick={() => void submit()}
            disabled={submitting || langs.loading || noAudio || !!listFailure}
            data-testid="analysis-start"
          >
            开始分析
          </Button>
        </>
      }
    >
      <div className="space-y-4">
        {noAudio && (
          <p
            className="rounded-lg bg-amber-500/10 px-3 py-2 text-xs text-amber-700 dark:text-amber-300"
            data-testid="analysis-no-audio"
          >
            {NO_AUDIO_REASON}
          </p>
        )}
        {langs.error && (
          <p className="text-xs text-red-500" role="alert" data-testid="analysis-lists-failed">
            {langs.error}
          </p>
        )}
        <Field label="原视频语种">
          <Select
            label="原视频语种"
            value={source}
            onValueChange={setSource}
            options={sources.map((l) => ({ value: l.code, label: l.name || l.code }))}
            placeholder={langs.loading ? '加载中...' : '请选择'}
            testId="analysis-source"
          />
        </Field>
        <Field label="目标语种（可多选）" hint="每个目标语种会生成一个独立子项目，可在编辑页分别翻译与配音。">
          <div className="flex flex-wrap gap-1.5" role="group" aria-label="目标语种" data-testid="analysis-targets">
            {targetList.length === 0 && (
              <span className="text-xs text-ink-3">{langs.loading ? '加载中...' : '暂无可用语种'}</span>
            )}
            {targetList.map((l) => {
              const on = targets.includes(l.code);
              return (
                <button
                  key={l.code}
                  type="button"
                  aria-pressed={on}
                  onClick={() => toggleTarget(l.code)}
                  className={cx(
                    'inline-flex items-center gap-1 rounded-full border px-2.5 py-1 text-xs transition-colors',
                    on ? 'border-accent bg-accent-soft text-ink' : 'border-line text-ink-2 hover:bg-surface-3',
                  )}
                >
                  {on && <Check className="h-3 w-3 text-accent" />}
                  {l.name || l.code}
                </button>
              );
            })}
          </div>
        </Field>
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <Field label="说话人识别" hint={providers.error || undefined}>
            <Select
              label="说话人识别"
              value={engine}
              onValueChange={setEngine}
              options={providerList.map((p) => ({ value: p.id, label: p.name_zh || p.id }))}
              placeholder={providers.loading ? '加载中...' : '请选择说话人识别服务商'}
            />
          </Field>
          <Field label="音源分离">
            <Select label="音源分离" value={separation} onValueChange={setSeparation} options={SEPARATION} />
          </Field>
        </div>
        <SpeakerCountField id="analysis-speakers" value={speakers} onChange={setSpeakers} />
        <p className="rounded-lg bg-surface-2 px-3 py-2 text-xs text-ink-3">配音模型将在进入编辑页面后选择。</p>
      </div>
    </Dialog>
  );
}
