// The dialog that creates a generation project or edits its brief.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Check, Sparkles } from 'lucide-react';
import {
  CreateVideoGenerationProject,
  UpdateVideoGenerationProject,
  type CreateGenerationProjectInput,
  type GenerationProject,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { ServiceModeNotice } from '../../components/ServiceMode';
import { Button, Dialog, Field, Select, Spinner, TextInput, cx, inputClass } from '../../components/ui';
import { toast } from '../../lib/toast';
import { useVideoGenerationStore } from '../../stores/videoGenerationStore';

export const AUTO_SKILL = '__auto__';

export const RENDERER_MODES = [
  { value: 'auto', label: '自动', hint: 'AI 按镜头选择' },
  { value: 'web', label: '网页动画', hint: '排版、SVG 与 3D' },
  { value: 'manim', label: '数学动画', hint: '公式、函数与几何' },
];

export const rendererModeLabel = (mode: string) => RENDERER_MODES.find((m) => m.value === mode)?.label ?? mode;

export function defaultForm(): CreateGenerationProjectInput {
  return {
    llmProvider: '',
    llmModelName: '',
    llmLabel: '',
    serviceMode: 'local',
    title: '',
    topic: '',
    style: '现代信息图，清晰、克制、节奏明快',
    styleSkillIds: [],
    styleSkillPrompt: '',
    targetDurationSec: 60,
    language: 'zh',
    dubbingModel: '',
    referenceVoicePath: '',
    referenceVoiceName: '',
    rendererMode: 'auto',
  };
}

export function formOf(p: GenerationProject): CreateGenerationProjectInput {
  return {
    llmProvider: p.llmProvider ?? '',
    llmModelName: p.llmModelName ?? '',
    llmLabel: p.llmLabel ?? '',
    serviceMode: p.serviceMode || 'local',
    title: p.title,
    topic: p.topic,
    style: p.style,
    styleSkillIds: [...(p.styleSkillIds ?? [])],
    styleSkillPrompt: p.styleSkillPrompt ?? '',
    targetDurationSec: p.targetDurationSec,
    language: p.language || 'zh',
    dubbingModel: p.dubbingModel,
    referenceVoicePath: p.referenceVoicePath,
    referenceVoiceName: p.referenceVoiceName,
    rendererMode: p.rendererMode || 'auto',
  };
}

// The skill list and renderer mode after toggling one skill card (or the automatic choice).
export function toggleSkill(
  form: Pick<CreateGenerationProjectInput, 'styleSkillIds' | 'rendererMode'>,
  id: string,
  skillModes: Record<string, string>,
): { styleSkillIds: string[]; rendererMode: string } {
  const ids = form.styleSkillIds ?? [];
  if (id === AUTO_SKILL) {
    const on = ids.length === 1 && ids[0] === AUTO_SKILL;
    return { styleSkillIds: on ? [] : [AUTO_SKILL], rendererMode: 'auto' };
  }
  const next = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids.filter((x) => x !== AUTO_SKILL), id];
  const decided = next.map((x) => skillModes[x]).find((m) => m && m !== 'auto');
  return { styleSkillIds: next, rendererMode: decided ?? form.rendererMode };
}

export const clampDuration = (v: number) => Math.max(5, Math.min(600, Math.round(Number.isFinite(v) ? v : 60)));

const llmKey = (provider: string, model: string) => `${provider}\u0000${model}`;

export default function ProjectDialog({ onSaved }: { onSaved: (p: GenerationProject) => void }) {
  const dialog = useVideoGenerationStore((s) => s.dialog);
  const setDialog = useVideoGenerationStore((s) => s.setDialog);
  const projects = useVideoGenerationStore((s) => s.projects);
  const serverReady = useVideoGenerationStore((s) => s.serverReady);
  const scriptModels = useVideoGenerationStore((s) => s.scriptModels);
  const modelsLoading = useVideoGenerationStore((s) => s.scriptModelsLoading);
  const modelsError = useVideoGenerationStore((s) => s.scriptModelsError);
  const languages = useVideoGenerationStore((s) => s.languages);
  const renderers = useVideoGenerationStore((s) => s.renderers);
  const skills = useVideoGenerationStore((s) => s.skills);
  const editing = dialog.mode === 'edit' ? projects.find((p) => p.id === dialog.projectId) : undefined;
  const open = dialog.mode !== 'closed';
  const [form, setForm] = useState<CreateGenerationProjectInput>(defaultForm);
  const [saving, setSaving] = useState(false);
  const titleRef = useRef<HTMLInputElement>(null);

  // The form is taken once when the dialog opens: events that refresh the edited project while the
  // dialog is open do not overwrite what the user typed.
  const editedId = dialog.mode === 'edit' ? dialog.projectId : '';
  useEffect(() => {
    if (!open) return;
    const p = editedId ? useVideoGenerationStore.getState().projects.find((x) => x.id === editedId) : undefined;
    setForm(p ? formOf(p) : defaultForm());
  }, [open, editedId]);

  const patch = (p: Partial<CreateGenerationProjectInput>) => setForm((f) => ({ ...f, ...p }));
  const close = () => setDialog({ mode: 'closed' });
  const remote = (form.serviceMode || 'local') === 'remote';

  const chosenKey = form.llmProvider ? llmKey(form.llmProvider, form.llmModelName) : '';
  const configured = scriptModels.some((m) => llmKey(m.provider, m.modelName) === chosenKey);
  const llmOptions = useMemo(() => {
    const options = [
      { value: '', label: modelsLoading ? '正在读取大模型配置…' : '请选择已配置的大模型', disabled: true },
      ...scriptModels.map((m) => ({ value: llmKey(m.provider, m.modelName), label: m.label })),
    ];
    if (chosenKey && !configured) {
      options.push({
        value: chosenKey,
        label: `${form.llmLabel || form.llmProvider}（当前不可用）`,
        disabled: true,
      });
    }
    return options;
  }, [scriptModels, modelsLoading, chosenKey, configured, form.llmLabel, form.llmProvider]);

  const llmHint = remote
    ? '云端项目处理暂未开放'
    : modelsError
      ? '读取大模型配置失败：' + modelsError
      : serverReady
        ? '使用全局设置 → 大模型翻译中配置的模型；密钥不保存到项目中。'
        : '视频智能翻译服务未启动，请启动翻译服务。';

  const skillModes = useMemo(() => Object.fromEntries(skills.map((s) => [s.id, s.rendererMode])), [skills]);
  const autoOn = (form.styleSkillIds ?? []).length === 1 && form.styleSkillIds?.[0] === AUTO_SKILL;
  const manim = renderers.find((r) => r.type === 'manimce');
  const languageOptions =
    languages.length > 0
      ? languages.map((l) => ({ value: l.code, label: l.zh_name || l.code }))
      : [{ value: 'zh', label: '中文' }];

  const canSave = !saving && !!form.title.trim() && !!form.topic.trim() && !modelsLoading && configured;

  const submit = async () => {
    if (saving || !form.title.trim() || !form.topic.trim()) return;
    if (!configured) {
      toast.error('请选择已配置的大模型');
      return;
    }
    setSaving(true);
    const sent = {
      ...form,
      title: form.title.trim(),
      topic: form.topic.trim(),
      targetDurationSec: clampDuration(form.targetDurationSec),
    };
    try {
      const saved = editing
        ? await UpdateVideoGenerationProject(editing.id, sent)
        : await CreateVideoGenerationProject(sent);
      close();
      toast.success(editing ? '项目设置已更新' : 'AI 视频项目已创建');
      onSaved(saved);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      open={open}
      onClose={close}
      closeOnOutsidePress
      closeDisabled={saving}
      title={editing ? '编辑 AI 视频项目' : '新建 AI 视频'}
      width="max-w-2xl"
      initialFocus={titleRef}
      testId="generation-project-dialog"
      footer={
        <>
          <Button onClick={close} disabled={saving}>
            取消
          </Button>
          <Button
            variant="primary"
            disabled={!canSave}
            onClick={() => void submit()}
            data-testid="project-dialog-submit"
          >
            {saving && <Spinner className="h-3.5 w-3.5" />}
            {editing ? '保存修改' : '创建'}
          </Button>
        </>
      }
    >
      <div className="space-y-4">
        <p className="text-xs text-ink-3">
          {editing ? '修改主题、语言、时长、风格或引擎后，需要重新生成文稿。' : '先定义内容方向，声音将在配音步骤设置'}
        </p>
        <ServiceModeNotice />
        <Field label="大模型（文稿、分镜和画面生成）" hint={llmHint}>
          <Select
            value={chosenKey}
            label="大模型（文稿、分镜和画面生成）"
            testId="project-llm"
            disabled={!serverReady || modelsLoading}
            onValueChange={(key) => {
              const m = scriptModels.find((x) => llmKey(x.provider, x.modelName) === key);
              if (m) patch({ llmProvider: m.provider, llmModelName: m.modelName, llmLabel: m.label });
            }}
            options={llmOptions}
          />
        </Field>
        <Field label="标题" htmlFor="generation-title">
          <TextInput
            id="generation-title"
            ref={titleRef}
            value={form.title}
            onChange={(e) => patch({ title: e.target.value })}
          />
        </Field>
        <Field label="主题与内容要求" htmlFor="generation-topic">
          <textarea
            id="generation-topic"
            rows={3}
            value={form.topic}
            onChange={(e) => patch({ topic: e.target.value })}
            className={cx(inputClass, 'h-auto py-2')}
          />
        </Field>
        <Field label="视觉风格" htmlFor="generation-style">
          <TextInput id="generation-style" value={form.style} onChange={(e) => patch({ style: e.target.value })} />
        </Field>
        <div className="space-y-1.5">
          <span className="block text-xs font-medium text-ink-2">内置风格技能</span>
          {skills.length === 0 ? (
            <p className="text-xs text-ink-3">未找到内置风格技能，请重新安装应用。</p>
          ) : (
            <div className="grid grid-cols-2 gap-2">
              <SkillCard
                name="AI 智能选择"
                description="根据主题内容自动匹配最合适的风格技能"
                selected={autoOn}
                icon
                onToggle={() => patch(toggleSkill(form, AUTO_SKILL, skillModes))}
              />
              {skills.map((s) => (
                <SkillCard
                  key={s.id}
                  name={s.name}
                  description={s.description}
                  selected={(form.styleSkillIds ?? []).includes(s.id)}
                  disabled={autoOn}
                  onToggle={() => patch(toggleSkill(form, s.id, skillModes))}
                />
              ))}
            </div>
          )}
        </div>
        <div className="grid grid-cols-2 gap-4">
          <Field label="目标时长（秒）" htmlFor="generation-duration">
            <TextInput
              id="generation-duration"
              type="number"
              min={5}
              max={600}
              value={form.targetDurationSec}
              onChange={(e) => patch({ targetDurationSec: Number(e.target.value) })}
              onBlur={() => patch({ targetDurationSec: clampDuration(form.targetDurationSec) })}
            />
          </Field>
          <Field label="语言">
            <Select
              value={form.language}
              label="语言"
              onValueChange={(language) => patch({ language, dubbingModel: '' })}
              options={languageOptions}
            />
          </Field>
        </div>
        <div className="space-y-1.5">
          <span className="block text-xs font-medium text-ink-2">画面引擎</span>
          <div className="grid grid-cols-3 gap-2" role="radiogroup" aria-label="画面引擎">
            {RENDERER_MODES.map((m) => {
              const unavailable = m.value === 'manim' && !(manim?.available ?? false);
              const download = m.value === 'manim' && !unavailable && !!manim?.requiresDownload;
              const hint = unavailable ? '当前不可用' : download ? '首次使用自动安装' : m.hint;
              const tooltip = unavailable
                ? (manim?.unavailableReason ?? '')
                : download
                  ? '首次生成时自动安装 ManimCE 组件'
                  : '';
              return (
                <button
                  key={m.value}
                  type="button"
                  role="radio"
                  aria-checked={form.rendererMode === m.value}
                  disabled={unavailable}
                  title={tooltip || undefined}
                  onClick={() => patch({ rendererMode: m.value })}
                  className={cx(
                    'rounded-lg border px-3 py-2 text-left transition-colors disabled:cursor-not-allowed disabled:opacity-50',
                    form.rendererMode === m.value
                      ? 'border-accent bg-accent-soft'
                      : 'border-line-strong hover:bg-surface-3',
                  )}
                >
                  <div className="text-sm font-medium text-ink">{m.label}</div>
                  <div className="text-[11px] text-ink-3">{hint}</div>
                </button>
              );
            })}
          </div>
        </div>
        <p className="text-[11px] text-ink-3">
          配音模型和参考音色将在文稿、分镜确认后设置，也可以为每段旁白单独指定声音。
        </p>
      </div>
    </Dialog>
  );
}

function SkillCard({
  name,
  description,
  selected,
  disabled,
  icon,
  onToggle,
}: {
  name: string;
  description: string;
  selected: boolean;
  disabled?: boolean;
  icon?: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      disabled={disabled}
      onClick={onToggle}
      className={cx(
        'flex items-start gap-2 rounded-lg border px-3 py-2 text-left transition-colors disabled:cursor-not-allowed disabled:opacity-50',
        selected ? 'border-accent bg-accent-soft' : 'border-line-strong hover:bg-surface-3',
      )}
    >
      <span className="mt-0.5 text-accent">
        {selected ? (
          <Check className="h-3.5 w-3.5" />
        ) : icon ? (
          <Sparkles className="h-3.5 w-3.5" />
        ) : (
          <span className="inline-block h-3.5 w-3.5" />
        )}
      </span>
      <span className="min-w-0">
        <span className="block text-sm font-medium text-ink">{name}</span>
        <span className="block text-[11px] leading-snug text-ink-3">{description}</span>
      </span>
    </button>
  );
}
