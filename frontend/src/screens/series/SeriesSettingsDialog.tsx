// "批量处理设置": the languages, recognition service, translation model, dubbing model and speaker
// count of a series run. The dialog only checks and hands the choice over; the series view starts
// the run.
import { useEffect, useMemo, useState } from 'react';
import { Check, Search, Settings2, X } from 'lucide-react';
import { GetSupportedLanguages } from '../../bridge';
import type { Language } from '../../bridge/mirrors';
import { choiceKey } from '../../components/TranslationModelSelect';
import { ServiceModeNotice } from '../../components/ServiceMode';
import { Button, Dialog, Field, Select, TextInput, cx } from '../../components/ui';
import {
  useASRProviders,
  useDubbingModelsUnlimited,
  useKeyedLoad,
  useTranslationModelChoices,
} from '../../hooks/providerLists';
import { preTranslationCheck } from '../../lib/preTranslationCheck';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useConfigStore } from '../../stores/configStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import type { Series } from '../../types/models';
import { parseSpeakerCount, toggleCode } from '../dubbing/dubbingLogic';
import { SpeakerCountField } from '../dubbing/SpeakerCountField';
import type { RunParams } from './seriesLogic';

const NO_DUBBING = '';

const loadLanguages = () =>
  Promise.all([GetSupportedLanguages('recognition'), GetSupportedLanguages('clone')]).then(([sources, targets]) => ({
    sources,
    targets,
  }));

const matches = (l: Language, q: string) => {
  const t = q.trim().toLowerCase();
  return !t || l.code.toLowerCase().includes(t) || (l.name || '').toLowerCase().includes(t);
};

// A language filter: the search icon inside a text box.
function LanguageSearch({
  className,
  label,
  value,
  onChange,
}: {
  className: string;
  label: string;
  value: string;
  onChange: (query: string) => void;
}) {
  return (
    <div className={cx('relative', className)}>
      <Search className="pointer-events-none absolute top-2.5 left-2.5 h-4 w-4 text-ink-3" />
      <TextInput
        aria-label={label}
        className="pl-8"
        placeholder="搜索语言..."
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

export function SeriesSettingsDialog({
  open,
  series,
  onClose,
  onStart,
}: {
  open: boolean;
  series: Series;
  onClose: () => void;
  onStart: (params: RunParams) => void;
}) {
  const langs = useKeyedLoad(`series-langs`, loadLanguages, () => '语种加载失败，请检查翻译服务后重试', open);
  const sources = useMemo(() => langs.data?.sources ?? [], [langs.data]);
  const targetList = useMemo(() => langs.data?.targets ?? [], [langs.data]);
  const [source, setSource] = useState('zh');
  const [sourceQuery, setSourceQuery] = useState('');
  const [targets, setTargets] = useState<string[]>([]);
  const [targetsTouched, setTargetsTouched] = useState(false);
  const [targetQuery, setTargetQuery] = useState('');
  const [asr, setAsr] = useState('');
  const [llm, setLlm] = useState('');
  const [dubbing, setDubbing] = useState<string | null>(null);
  const [speakers, setSpeakers] = useState('');
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const defaultProvider = useConfigStore((s) => s.config?.defaultTranslationProvider ?? '');

  // Presets from the series each time the dialog opens.
  useEffect(() => {
    if (!open) return;
    setSource(series.srcLang || 'zh');
    setTargets(series.tgtLangs?.length ? series.tgtLangs : series.tgtLang ? [series.tgtLang] : []);
    setTargetsTouched(false);
    setSpeakers(series.speakerNum ? String(series.speakerNum) : '');
    setDubbing(null);
    setSourceQuery('');
    setTargetQuery('');
  }, [open, series.id]);

  // Choices the lists do not offer move to what they do.
  useEffect(() => {
    if (sources.length > 0 && !sources.some((l) => l.code === source)) setSource(sources[0].code);
  }, [sources, source]);
  useEffect(() => {
    if (targetList.length === 0) return;
    setTargets((t) => {
      const kept = t.filter((c) => targetList.some((l) => l.code === c));
      return kept.length === t.length ? t : kept;
    });
  }, [targetList]);

  const providers = useASRProviders('local', source);
  const providerList = providers.data ?? [];
  useEffect(() => {
    if (providerList.length > 0 && !providerList.some((p) => p.id === asr)) setAsr(providerList[0].id);
    if (providers.data && providerList.length === 0 && asr) setAsr('');
  }, [providerList, providers.data, asr]);

  const choices = useTranslationModelChoices();
  const choiceList = choices.data ?? [];
  useEffect(() => {
    if (choiceList.length === 0 || choiceList.some((c) => choiceKey(c) === llm)) return;
    const preferred = choiceList.find((c) => c.provider === defaultProvider) ?? choiceList[0];
    setLlm(choiceKey(preferred));
  }, [choiceList, llm, defaultProvider]);
  const llmChoice = choiceList.find((c) => choiceKey(c) === llm);

  const models = useDubbingModelsUnlimited(targets, 'local');
  const modelList = targets.length > 0 ? (models.data ?? []) : [];
  const dubbingValue =
    dubbing === NO_DUBBING
      ? NO_DUBBING
      : dubbing && modelList.some((m) => m.id === dubbing)
        ? dubbing
        : (modelList[0]?.id ?? NO_DUBBING);

  const shownSources = sources.filter((l) => matches(l, sourceQuery));
  const shownTargets = targetList.filter((l) => matches(l, targetQuery));
  const nameOf = (code: string) => targetList.find((l) => l.code === code)?.name || code;
  const loading = langs.loading || providers.loading || choices.loading || models.loading;
  const modelOk = dubbingValue === NO_DUBBING || modelList.some((m) => m.id === dubbingValue);
  const canStart = aiReady && !loading && !!source && !!asr && !!llmChoice && targets.length > 0 && modelOk;

  const submit = async () => {
    if (!canStart || !llmChoice) return;
    if (!(await preTranslationCheck('local', llmChoice.provider))) return;
    onStart({
      srcLang: source,
      targets,
      dubbingModel: dubbingValue,
      serviceMode: 'local',
      asrProvider: asr,
      llmProvider: llmChoice.provider,
      speakerNum: parseSpeakerCount(speakers),
    });
  };

  const toggle = (code: string) => {
    setTargetsTouched(true);
    setTargets((t) => toggleCode(t, code));
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="批量处理设置"
      icon={<Settings2 className="h-4 w-4 text-accent" />}
      width="max-w-2xl"
      testId="series-settings"
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            取消
          </Button>
          <Button
            variant="primary"
            disabled={!canStart}
            onClick={() => void submit()}
            data-testid="series-settings-start"
          >
            开始批量处理
          </Button>
        </>
      }
    >
      <div className="space-y-4">
        <div className="space-y-1.5">
          <ServiceModeNotice />
          <p className="text-[11px] text-ink-3">
            翻译复用视频精译 / 全局设置中的服务商配置，无需重复填写 Key，最多同时运行 10 个翻译任务。
          </p>
        </div>
        {langs.error && <p className="text-xs text-red-500">{langs.error}</p>}

        <Field label="原视频语言">
          <div className="flex gap-2">
            <LanguageSearch
              className="w-40 shrink-0"
              label="搜索原视频语言"
              value={sourceQuery}
              onChange={setSourceQuery}
            />
            {shownSources.length === 0 && sources.length > 0 ? (
              <p className="self-center text-xs text-ink-3">无匹配语言</p>
            ) : (
              <Select
                label="原视频语言"
                value={source}
                onValueChange={setSource}
                options={(shownSources.some((l) => l.code === source)
                  ? shownSources
                  : [...sources.filter((l) => l.code === source), ...shownSources]
                ).map((l) => ({ value: l.code, label: l.name || l.code }))}
                placeholder={langs.loading ? '加载中…' : '请选择'}
                testId="series-source"
              />
            )}
          </div>
        </Field>

        <Field
          label="说话人识别 / ASR"
          hint={
            providers.error ||
            (providerList.length === 0 ? '请在全局设置中配置支持此语种的说话人识别服务。' : undefined)
          }
        >
          <Select
            label="说话人识别 / ASR"
            value={asr}
            onValueChange={setAsr}
            options={providerList.map((p) => ({ value: p.id, label: p.name_zh || p.id }))}
            placeholder={providers.loading ? '加载中…' : '暂无已配置且支持此语种的识别服务'}
          />
        </Field>

        <Field
          label="目标翻译语言（可多选）"
          hint={
            targets.length > 1
              ? `选中 ${targets.length} 个语种，每集将创建对应子项目分别翻译配音`
              : '每个目标语种会生成一个独立的翻译配音版本'
          }
        >
          <div className="flex min-h-8 flex-wrap gap-1.5" data-testid="series-target-chips">
            {targets.length === 0 && (
              // A reminder until the user has changed the choice; an error only once they have.
              <span
                className={cx('text-xs', targetsTouched ? 'text-red-500' : 'text-ink-3')}
                data-testid="series-targets-required"
                data-invalid={targetsTouched ? 'true' : 'false'}
              >
                请选择至少一个目标语种
              </span>
            )}
            {targets.map((code) => (
              <span
                key={code}
                className="inline-flex items-center gap-1 rounded-full bg-accent-soft px-2.5 py-1 text-xs text-ink"
              >
                {nameOf(code)}
                <button
                  type="button"
                  aria-label={`移除${nameOf(code)}`}
                  onClick={() => toggle(code)}
                  className="text-ink-3 hover:text-ink"
                >
                  <X className="h-3 w-3" />
                </button>
              </span>
            ))}
          </div>
          <div className="flex items-center gap-2">
            <LanguageSearch className="flex-1" label="搜索目标语言" value={targetQuery} onChange={setTargetQuery} />
            <span className="shrink-0 text-[11px] text-ink-3">
              共 {targetList.length} 个语种，已选 {targets.length} 个
            </span>
          </div>
          <div
            className="grid max-h-36 grid-cols-2 gap-1 overflow-y-auto rounded-lg border border-line p-2 sm:grid-cols-4"
            role="group"
            aria-label="目标翻译语言"
            data-testid="series-targets"
          >
            {shownTargets.length === 0 && (
              <span className="col-span-full text-xs text-ink-3">{langs.loading ? '加载中…' : '无匹配语言'}</span>
            )}
            {shownTargets.map((l) => {
              const on = targets.includes(l.code);
              return (
                <label
                  key={l.code}
                  className={cx(
                    'flex cursor-pointer items-center gap-1.5 rounded-md px-2 py-1 text-xs',
                    on ? 'bg-accent-soft text-ink' : 'text-ink-2 hover:bg-surface-3',
                  )}
                >
                  <input
                    type="checkbox"
                    checked={on}
                    onChange={() => toggle(l.code)}
                    className="accent-[var(--color-accent,#2563eb)]"
                  />
                  <span className="truncate">{l.name || l.code}</span>
                  {on && <Check className="ml-auto h-3 w-3 text-accent" />}
                </label>
              );
            })}
          </div>
        </Field>

        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
          <Field label="翻译大模型" hint={!aiReady ? '请先启动翻译服务' : choices.error || undefined}>
            {aiReady && !choices.loading && choiceList.length === 0 ? (
              <div className="flex items-center gap-2 text-xs text-ink-3">
                <span>{choices.error || '尚无可用的大模型配置'}</span>
                <Button size="sm" variant="subtle" onClick={() => useProviderDialogStore.getState().open()}>
                  去配置
                </Button>
              </div>
            ) : (
              <Select
                label="翻译大模型"
                value={llm}
                onValueChange={setLlm}
                options={choiceList.map((c) => ({ value: choiceKey(c), label: c.label || c.provider }))}
                placeholder={choices.loading ? '加载中…' : '暂无可用翻译服务商'}
                testId="series-llm"
              />
            )}
          </Field>
          <Field
            label="配音模型"
            hint={
              models.error ||
              (targets.length > 0 && !models.loading && modelList.length === 0
                ? '暂无同时支持全部目标语种的模型，请调整语种或选择不配音'
                : '仅显示同时支持全部已选目标语种的配音模型')
            }
          >
            <Select
              label="配音模型"
              value={dubbingValue}
              onValueChange={(v) => setDubbing(v)}
              options={[
                { value: NO_DUBBING, label: '不配音（仅分析+翻译）' },
                ...modelList.map((m) => ({ value: m.id, label: m.name || m.id })),
              ]}
              testId="series-dubbing"
            />
          </Field>
        </div>
        <p className="rounded-lg bg-surface-2 px-3 py-2 text-xs text-ink-3">
          {dubbingValue
            ? '翻译完成后自动生成配音，完整流程：分离 → 识别 → 翻译 → 配音'
            : '不配音：完成分离、识别和翻译后停止，可在编辑页手动配音'}
        </p>

        <SpeakerCountField
          id="series-speakers"
          value={speakers}
          onChange={setSpeakers}
          hint="使用本地 ASR 时，建议填写实际说话人数，以提高说话人识别准确率；留空或填 0 将自动判断。"
        />
      </div>
    </Dialog>
  );
}
