// The agent page's composer: the text box with its send and pause button, the attachment of a video
// file or a folder of episodes, and the panel of confirmed task settings that goes with it.
import { forwardRef, useEffect, useImperativeHandle, useMemo, useState, type KeyboardEvent } from 'react';
import { ChevronDown, ChevronUp, FileVideo, FolderOpen, Pause, Plus, Send, Settings2, X } from 'lucide-react';
import { ScanVideoDirectory, SelectDirectory, SelectFile } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Field, IconButton, Menu, MenuItem, Select, TextInput, cx } from '../../components/ui';
import {
  ASR_LOAD_FAILED,
  loadASRProviders,
  loadDubbingModels,
  loadLanguagesForMode,
  useKeyedLoad,
} from '../../hooks/providerLists';
import { GetTranslationTaskModels } from '../../bridge';
import { toast } from '../../lib/toast';
import { useAgentTaskStore } from '../../stores/agentTaskStore';
import { useConfigStore } from '../../stores/configStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import { parseSpeakerCount, toggleCode } from '../dubbing/dubbingLogic';
import {
  ATTACHMENT_KIND_LABELS,
  EMPTY_FORM,
  QUALITY_OPTIONS,
  VIDEO_PATTERN,
  baseName,
  buildMessage,
  choiceKey,
  effectiveDubbingModel,
  formTargets,
  isBusy,
  taskParameters,
  validateTask,
  type Attachment,
  type ComposerForm,
  type PanelLists,
} from './agentPageLogic';

export interface ComposerHandle {
  // Sends `text` the way the send button does (the example requests).
  send: (text: string) => void;
}

// One prompt at a time: while the agent works the box keeps what is typed and says why it waits.
export const BUSY_HINT = '任务执行中，暂不能发送：请等待当前任务完成，或点击暂停后再发送。已输入的内容会保留。';

const LANGS_FAILED = '语种加载失败，请检查翻译服务后重试';
const MODELS_FAILED = '翻译模型加载失败，请检查大模型翻译配置';
const DUBBING_FAILED = '配音模型加载失败，请检查翻译服务';

export const Composer = forwardRef<ComposerHandle, { sendable: boolean; placeholder: string }>(function Composer(
  { sendable, placeholder },
  ref,
) {
  const status = useAgentTaskStore((s) => s.status);
  const draft = useAgentTaskStore((s) => s.draftInput);
  const busy = isBusy(status);
  const [attachment, setAttachment] = useState<Attachment | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const [form, setForm] = useState<ComposerForm>(EMPTY_FORM);
  const [validation, setValidation] = useState('');
  const [dialogOpen, setDialogOpen] = useState(false);
  // Enter was pressed while the agent works: the hint speaks up.
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!busy) setHeld(false);
  }, [busy]);
  const revision = useProviderDialogStore((s) => s.revision);
  const defaultProvider = useConfigStore((s) => s.config?.defaultTranslationProvider ?? '');

  const patch = (changes: Partial<ComposerForm>) => setForm((f) => ({ ...f, ...changes }));

  // The lists load while something is attached and sending is possible (the server answers).
  const wanted = !!attachment && sendable;
  const langs = useKeyedLoad(
    `agent-langs:${revision}`,
    () => loadLanguagesForMode('local'),
    () => LANGS_FAILED,
    wanted,
  );
  const asr = useKeyedLoad(
    `agent-asr:${form.srcLang}:${revision}`,
    () => loadASRProviders('local', form.srcLang),
    () => ASR_LOAD_FAILED,
    wanted,
  );
  const models = useKeyedLoad(
    `agent-models:${revision}`,
    () => GetTranslationTaskModels(),
    () => MODELS_FAILED,
    wanted,
  );
  const targets = formTargets(form, attachment);
  const dubbing = useKeyedLoad(
    `agent-dubbing:${targets.join(',')}`,
    () => loadDubbingModels(targets, 'local', true),
    () => DUBBING_FAILED,
    wanted && targets.length > 0,
  );

  const lists: PanelLists = useMemo(
    () => ({
      sources: langs.loading ? null : (langs.data?.sources ?? null),
      targets: langs.loading ? null : (langs.data?.targets ?? null),
      recognitionAvailable: langs.data?.available ?? null,
      asrProviders: asr.loading ? null : asr.data,
      translationModels: models.loading ? null : models.data,
      dubbingModels: dubbing.loading ? null : dubbing.data,
      errors: [langs.error, asr.error, models.error, dubbing.error].filter(Boolean),
    }),
    [langs, asr, models, dubbing],
  );

  // Choices the lists no longer offer are cleared; the recognition provider and the translation
  // model fall back to what the lists offer first.
  useEffect(() => {
    const sources = langs.data?.sources;
    if (sources && form.srcLang && !sources.some((l) => l.code === form.srcLang))
      patch({ srcLang: '', asrProvider: '' });
    const offered = langs.data?.targets;
    if (offered) {
      const kept = form.tgtLangs.filter((c) => offered.some((l) => l.code === c));
      if (kept.length !== form.tgtLangs.length) patch({ tgtLangs: kept, tgtLang: kept[0] ?? '', dubbingModel: '' });
    }
  }, [langs.data, form.srcLang, form.tgtLangs]);
  useEffect(() => {
    const list = asr.data;
    if (!list || asr.loading) return;
    if (!list.some((p) => p.id === form.asrProvider)) patch({ asrProvider: list[0]?.id ?? '' });
  }, [asr.data, asr.loading, form.asrProvider]);
  useEffect(() => {
    const list = models.data;
    if (!list || list.length === 0 || list.some((c) => choiceKey(c) === form.translationProvider)) return;
    const preferred = list.find((c) => c.provider === defaultProvider) ?? list[0];
    patch({ translationProvider: choiceKey(preferred) });
  }, [models.data, form.translationProvider, defaultProvider]);
  useEffect(() => {
    const list = dubbing.data;
    if (list && !dubbing.loading && form.dubbingModel && !list.some((m) => m.id === form.dubbingModel)) {
      patch({ dubbingModel: '' });
    }
  }, [dubbing.data, dubbing.loading, form.dubbingModel]);

  const attach = (next: Attachment) => {
    setAttachment(next);
    setValidation('');
    setPanelOpen(true);
    setForm((f) => (f.tgtLangs.length === 0 && f.tgtLang ? { ...f, tgtLangs: [f.tgtLang] } : f));
  };

  const pickFile = async () => {
    setDialogOpen(true);
    try {
      const path = await SelectFile('选择视频文件', VIDEO_PATTERN);
      if (path) attach({ kind: 'video', path, files: [path] });
    } catch (e) {
      setValidation(errorText(e));
    } finally {
      setDialogOpen(false);
    }
  };

  const pickFolder = async () => {
    setDialogOpen(true);
    try {
      const dir = await SelectDirectory('选择包含视频的文件夹', 'read');
      if (!dir) return;
      const files = (await ScanVideoDirectory(dir)) ?? [];
      if (files.length === 0) {
        setValidation('所选文件夹第一层没有支持的视频文件，请选择包含视频的文件夹');
        return;
      }
      attach({ kind: 'directory', path: dir, files });
    } catch (e) {
      setValidation(errorText(e));
    } finally {
      setDialogOpen(false);
    }
  };

  const send = (text: string) => {
    const store = useAgentTaskStore.getState();
    if (isBusy(store.status) || !sendable) return;
    if (!text.trim() && !attachment) return;
    let message = text.trim();
    let params;
    if (attachment) {
      setPanelOpen(true);
      const failure = validateTask(form, attachment, lists);
      if (failure) {
        setValidation(failure);
        return;
      }
      const translation = lists.translationModels!.find((c) => choiceKey(c) === form.translationProvider)!;
      const model = effectiveDubbingModel(form.dubbingModel, lists.dubbingModels ?? [])!;
      params = taskParameters(form, attachment, translation, model);
      message = buildMessage(text, attachment, params, {
        sources: lists.sources!,
        targets: lists.targets!,
        asrProviders: lists.asrProviders!,
        translation,
        dubbingModel: model,
      });
    }
    store.setDraftInput('');
    setAttachment(null);
    setValidation('');
    store.sendMessage(message, params).catch((e: unknown) => toast.error(errorText(e)));
  };

  useImperativeHandle(ref, () => ({ send }));

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (busy) {
      setHeld(true);
      return;
    }
    send(draft);
  };

  const inactive = busy || !sendable;
  const addDisabled = busy || dialogOpen || !sendable;
  const canPressSend = !busy && sendable && (draft.trim() !== '' || !!attachment);

  return (
    <div className="border-t border-line bg-surface px-5 pt-3 pb-4" data-testid="agent-composer">
      {attachment && (
        <div className="mb-2 flex flex-wrap items-center gap-2" data-testid="agent-attachment">
          <span className="inline-flex max-w-full min-w-0 items-center gap-2 rounded-lg border border-line bg-surface-2 px-2.5 py-1.5 text-xs text-ink">
            {attachment.kind === 'video' ? (
              <FileVideo className="h-4 w-4 shrink-0 text-accent" />
            ) : (
              <FolderOpen className="h-4 w-4 shrink-0 text-accent" />
            )}
            <span className="shrink-0 text-ink-3">{ATTACHMENT_KIND_LABELS[attachment.kind]}</span>
            <span className="truncate font-medium" title={attachment.path}>
              {baseName(attachment.path)}
            </span>
            {attachment.kind === 'directory' && (
              <span className="shrink-0 text-ink-2" data-testid="agent-episode-count">
                共 {attachment.files.length} 集
              </span>
            )}
            <button
              type="button"
              aria-label="移除附件"
              title="移除附件"
              onClick={() => {
                setAttachment(null);
                setValidation('');
              }}
              className="rounded text-ink-3 hover:text-ink"
            >
              <X className="h-3.5 w-3.5" />
            </button>
          </span>
          <Button
            size="sm"
            variant="ghost"
            onClick={() => setPanelOpen((o) => !o)}
            aria-expanded={panelOpen}
            data-testid="agent-panel-toggle"
          >
            <Settings2 className="h-3.5 w-3.5" />
            任务参数
            {panelOpen ? <ChevronUp className="h-3.5 w-3.5" /> : <ChevronDown className="h-3.5 w-3.5" />}
          </Button>
        </div>
      )}
      {attachment && panelOpen && (
        <ParameterPanel
          attachment={attachment}
          form={form}
          patch={patch}
          lists={lists}
          loading={{ langs: langs.loading, asr: asr.loading }}
          listsReady={
            !!lists.sources &&
            !!lists.targets &&
            !!lists.asrProviders &&
            !!lists.translationModels &&
            (targets.length === 0 || !!lists.dubbingModels)
          }
          inactive={inactive}
        />
      )}
      {validation && (
        <p className="mb-2 text-xs text-red-500" role="alert" data-testid="agent-validation">
          {validation}
        </p>
      )}
      <div
        className={cx(
          'flex items-end gap-2 rounded-xl border border-line-strong bg-surface-2 p-2 transition-colors focus-within:border-accent',
          inactive && 'opacity-90',
        )}
      >
        <Menu
          label="添加视频路径"
          align="start"
          onOpenChange={setMenuOpen}
          trigger={
            <button
              type="button"
              aria-label="添加视频路径"
              title="添加视频路径"
              disabled={addDisabled}
              data-testid="agent-add"
              aria-expanded={menuOpen}
              className="inline-flex h-9 w-9 shrink-0 items-center justify-center rounded-lg text-ink-2 transition-colors hover:bg-surface-3 hover:text-ink disabled:pointer-events-none disabled:opacity-50"
            >
              <Plus className="h-[18px] w-[18px]" />
            </button>
          }
        >
          <MenuItem onSelect={() => void pickFile()} disabled={addDisabled}>
            <FileVideo className="h-4 w-4" /> 添加视频文件
          </MenuItem>
          <MenuItem onSelect={() => void pickFolder()} disabled={addDisabled}>
            <FolderOpen className="h-4 w-4" /> 添加视频文件夹
          </MenuItem>
        </Menu>
        <textarea
          aria-label="任务描述"
          data-testid="agent-input"
          rows={2}
          value={draft}
          disabled={!sendable}
          placeholder={placeholder}
          onChange={(e) => useAgentTaskStore.getState().setDraftInput(e.target.value)}
          onKeyDown={onKeyDown}
          aria-describedby={busy ? 'agent-busy-hint' : undefined}
          className="max-h-40 min-h-[2.5rem] flex-1 resize-none bg-transparent px-1 py-2 text-sm text-ink placeholder:text-ink-3 focus:outline-none disabled:cursor-not-allowed"
        />
        {busy ? (
          <IconButton
            label="暂停任务"
            onClick={() => useAgentTaskStore.getState().cancel()}
            data-testid="agent-pause"
            className="bg-amber-500/15 text-amber-600 hover:bg-amber-500/25 dark:text-amber-400"
          >
            <Pause className="h-[18px] w-[18px]" />
          </IconButton>
        ) : (
          <IconButton
            label="发送"
            onClick={() => send(draft)}
            disabled={!canPressSend}
            data-testid="agent-send"
            className="bg-accent text-white hover:bg-accent-hover hover:text-white"
          >
            <Send className="h-[18px] w-[18px]" />
          </IconButton>
        )}
      </div>
      {busy && sendable && (
        <p
          id="agent-busy-hint"
          role="status"
          data-testid="agent-busy-hint"
          className={cx('mt-1.5 px-1 text-xs', held ? 'font-medium text-amber-700 dark:text-amber-300' : 'text-ink-3')}
        >
          {BUSY_HINT}
        </p>
      )}
    </div>
  );
});

function ParameterPanel({
  attachment,
  form,
  patch,
  lists,
  loading,
  listsReady,
  inactive,
}: {
  attachment: Attachment;
  form: ComposerForm;
  patch: (changes: Partial<ComposerForm>) => void;
  lists: PanelLists;
  loading: { langs: boolean; asr: boolean };
  // Every list the checks need has arrived (for tests and assistive tools: the panel is busy until then).
  listsReady: boolean;
  inactive: boolean;
}) {
  const sources = lists.sources ?? [];
  const targetList = lists.targets ?? [];
  const asrList = lists.asrProviders ?? [];
  const modelList = lists.translationModels ?? [];
  const dubbingList = lists.dubbingModels ?? [];
  const folder = attachment.kind === 'directory';
  const targets = formTargets(form, attachment);
  const [speakers, setSpeakers] = useState(form.speakerNum > 0 ? String(form.speakerNum) : '');

  const setTargets = (next: string[]) => patch({ tgtLangs: next, tgtLang: next[0] ?? '', dubbingModel: '' });

  return (
    <section
      className="mb-3 rounded-xl border border-line bg-surface-2 p-4"
      aria-label="任务参数"
      data-testid="agent-parameter-panel"
      aria-busy={!listsReady}
    >
      <div className="mb-3 flex items-baseline gap-2">
        <h3 className="text-sm font-semibold text-ink">任务参数</h3>
        <span className="text-[11px] text-ink-3">一次确认，自动继续处理</span>
      </div>
      {lists.errors.length > 0 && (
        <div className="mb-3 space-y-1">
          {lists.errors.map((e) => (
            <p key={e} className="text-xs text-red-500">
              {e}
            </p>
          ))}
        </div>
      )}
      <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
        <Field label="原视频语种 *" hint={`共 ${sources.length} 个语种，已选 ${form.srcLang ? 1 : 0} 个`}>
          <Select
            label="原视频语种"
            value={form.srcLang}
            onValueChange={(v) => patch({ srcLang: v, asrProvider: '' })}
            options={sources.map((l) => ({ value: l.code, label: l.name || l.code }))}
            placeholder={loading.langs ? '加载中…' : '请选择原视频语种'}
            disabled={inactive}
            testId="agent-src-lang"
          />
        </Field>
        <Field
          label="说话人识别"
          hint={
            lists.asrProviders && asrList.length === 0 ? '请在全局设置中配置支持此语种的说话人识别服务。' : undefined
          }
        >
          <Select
            label="说话人识别"
            value={form.asrProvider}
            onValueChange={(v) => patch({ asrProvider: v })}
            options={asrList.map((p) => ({ value: p.id, label: p.name_zh || p.name_en || p.id }))}
            placeholder={
              loading.asr || !lists.asrProviders
                ? '加载中…'
                : asrList.length > 0
                  ? '请选择识别服务商'
                  : '暂无已配置且支持此语种的识别服务'
            }
            disabled={inactive}
            testId="agent-asr"
          />
        </Field>
        <Field label="目标翻译语种 *" hint={folder ? `已选 ${targets.length} 个` : undefined}>
          {folder ? (
            <div
              className="grid max-h-28 grid-cols-2 gap-1 overflow-y-auto rounded-lg border border-line bg-surface p-1.5"
              role="group"
              aria-label="目标翻译语种"
              data-testid="agent-tgt-langs"
            >
              {targetList.length === 0 && <span className="col-span-full px-1 text-xs text-ink-3">加载中…</span>}
              {targetList.map((l) => (
                <label
                  key={l.code}
                  className={cx(
                    'flex cursor-pointer items-center gap-1.5 rounded-md px-1.5 py-1 text-xs',
                    form.tgtLangs.includes(l.code) ? 'bg-accent-soft text-ink' : 'text-ink-2 hover:bg-surface-3',
                  )}
                >
                  <input
                    type="checkbox"
                    checked={form.tgtLangs.includes(l.code)}
                    disabled={inactive}
                    onChange={() => setTargets(toggleCode(form.tgtLangs, l.code))}
                  />
                  <span className="truncate">{l.name || l.code}</span>
                </label>
              ))}
            </div>
          ) : (
            <Select
              label="目标翻译语种"
              value={targets[0] ?? ''}
              onValueChange={(v) => setTargets([v])}
              options={targetList.map((l) => ({ value: l.code, label: l.name || l.code }))}
              placeholder={loading.langs ? '加载中…' : '请选择目标语种'}
              disabled={inactive}
              testId="agent-tgt-lang"
            />
          )}
        </Field>
        <Field label="翻译大模型 *">
          <Select
            label="翻译大模型"
            value={form.translationProvider}
            onValueChange={(v) => patch({ translationProvider: v })}
            options={modelList.map((c) => ({ value: choiceKey(c), label: c.label || c.modelName || c.provider }))}
            placeholder={lists.translationModels ? '暂无可用翻译服务商' : '加载中…'}
            disabled={inactive}
            testId="agent-translation-model"
          />
        </Field>
        <Field label="配音模型">
          <Select
            label="配音模型"
            value={form.dubbingModel}
            onValueChange={(v) => patch({ dubbingModel: v })}
            options={[
              { value: '', label: '自动选择已安装的兼容模型' },
              ...dubbingList.map((m) => ({ value: m.id, label: m.name || m.id })),
            ]}
            disabled={inactive}
            testId="agent-dubbing-model"
          />
        </Field>
        <Field label="说话人数" htmlFor="agent-speakers">
          <TextInput
            id="agent-speakers"
            type="number"
            min={0}
            step={1}
            placeholder="自动识别"
            value={speakers}
            disabled={inactive}
            onChange={(e) => {
              setSpeakers(e.target.value);
              patch({ speakerNum: parseSpeakerCount(e.target.value) });
            }}
          />
        </Field>
        <Field label="导出质量">
          <Select
            label="导出质量"
            value={String(form.quality)}
            onValueChange={(v) => patch({ quality: Number(v) })}
            options={QUALITY_OPTIONS.map((o) => ({ value: String(o.value), label: o.label }))}
            disabled={inactive}
            testId="agent-quality"
          />
        </Field>
        <label className="flex items-center gap-2 self-end pb-2 text-sm text-ink">
          <input
            type="checkbox"
            checked={form.burnSubtitle}
            disabled={inactive}
            onChange={(e) => patch({ burnSubtitle: e.target.checked })}
            data-testid="agent-burn-subtitle"
          />
          烧录字幕
        </label>
      </div>
    </section>
  );
}
