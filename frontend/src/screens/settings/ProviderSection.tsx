// The "AI 服务商配置" section: one block per provider kind.
import { useEffect, useState, type ComponentProps, type ReactNode } from 'react';
import { BookOpen, Check, ChevronDown, Eye, EyeOff, Languages, Mic, Pencil, RefreshCw, ShieldCheck, Waves } from 'lucide-react';
import { openURL } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import type { ProviderInfo } from '../../bridge/mirrors';
import { defaultModelName, isNotYetOffered, normaliseProvider } from '../../lib/providers';
import { PROVIDER_TUTORIAL_URL, VOLCANO_FLASH_ASR_URL } from '../../lib/settings';
import { Badge, Button, Field, IconButton, Select, Spinner, TextInput, cx } from '../../components/ui';
import { kindChoices, type Kind, type ProviderSettings } from './useProviderSettings';

// A monospace text box with one icon button at its right end, disabled along with the box.
function InputWithButton({
  buttonLabel,
  buttonIcon,
  onButton,
  ...input
}: ComponentProps<typeof TextInput> & { buttonLabel: string; buttonIcon: ReactNode; onButton: () => void }) {
  return (
    <div className="relative">
      <TextInput {...input} className="pr-10 font-mono" />
      <IconButton
        className="absolute top-0.5 right-0.5 h-8 w-8"
        label={buttonLabel}
        onClick={onButton}
        disabled={input.disabled}
      >
        {buttonIcon}
      </IconButton>
    </div>
  );
}

function KeyInput({
  id,
  value,
  placeholder,
  disabled,
  onChange,
}: {
  id: string;
  value: string;
  placeholder: string;
  disabled: boolean;
  onChange: (v: string) => void;
}) {
  const [visible, setVisible] = useState(false);
  return (
    <InputWithButton
      id={id}
      type={visible ? 'text' : 'password'}
      autoComplete="off"
      spellCheck={false}
      value={value}
      placeholder={placeholder}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
      buttonLabel={visible ? '隐藏 API Key' : '显示 API Key'}
      buttonIcon={visible ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
      onButton={() => setVisible((v) => !v)}
    />
  );
}

function ModelNameInput({
  id,
  value,
  placeholder,
  disabled,
  provider,
  onChange,
}: {
  id: string;
  value: string;
  placeholder: string;
  disabled: boolean;
  provider: string;
  onChange: (v: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  useEffect(() => setEditing(false), [provider]);
  return (
    <Field label="模型名称（model_name）" htmlFor={id} hint={editing ? '完成编辑后，请点击校验并保存' : undefined}>
      <InputWithButton
        id={id}
        value={value}
        placeholder={placeholder}
        readOnly={!editing}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
        buttonLabel={editing ? '完成修改模型名称' : '修改模型名称'}
        buttonIcon={editing ? <Check className="h-4 w-4" /> : <Pencil className="h-4 w-4" />}
        onButton={() => setEditing((v) => !v)}
      />
    </Field>
  );
}

function choiceState(kind: Kind, p: ProviderInfo, s: ProviderSettings): string {
  const key = normaliseProvider(p.id);
  if (isNotYetOffered(p)) return '暂未开放';
  if (s.incomplete[kind].has(key)) return '配置不完整';
  if (s.configured[kind].has(key)) return '已配置';
  return '未配置';
}

function KindBlock({
  kind,
  title,
  icon,
  settings,
  ready,
  disabled,
  children,
  note,
}: {
  kind: Kind;
  title: string;
  icon: ReactNode;
  settings: ProviderSettings;
  ready: boolean | undefined;
  disabled: boolean;
  children: ReactNode;
  note?: ReactNode;
}) {
  const [expanded, setExpanded] = useState(true);
  const choices = kindChoices(kind, settings.providers[kind]);
  const offered = choices.filter((p) => !isNotYetOffered(p));
  const done = offered.filter((p) => {
    const key = normaliseProvider(p.id);
    return settings.configured[kind].has(key) && !settings.incomplete[kind].has(key);
  }).length;
  const badge =
    ready === undefined ? (
      <Badge tone="grey">正在检查翻译服务</Badge>
    ) : ready === false ? (
      <Badge tone="amber">翻译服务未启动</Badge>
    ) : settings.readFailed ? (
      <Badge tone="red">配置读取失败</Badge>
    ) : settings.loading ? (
      <Badge tone="grey">加载配置中...</Badge>
    ) : (
      <Badge tone={done > 0 ? 'green' : 'grey'}>{`已配置 ${done} / 可配置 ${offered.length}`}</Badge>
    );
  const entry = settings.edited[kind];
  const selected = entry
    ? (choices.find((p) => normaliseProvider(p.id) === normaliseProvider(entry.provider))?.id ?? entry.provider)
    : '';
  const status = settings.status[kind];

  return (
    <section className="rounded-xl border border-line bg-surface-2" data-testid={`provider-kind-${kind}`}>
      <button
        type="button"
        className="flex w-full items-center gap-2 px-4 py-3 text-left"
        onClick={() => setExpanded((v) => !v)}
        aria-expanded={expanded}
      >
        <span className="text-accent">{icon}</span>
        <span className="text-sm font-semibold text-ink">{title}</span>
        {badge}
        <ChevronDown className={cx('ml-auto h-4 w-4 text-ink-3 transition-transform', !expanded && '-rotate-90')} />
      </button>
      {expanded && (
        <div className="space-y-3 border-t border-line px-4 py-4">
          {note && <p className="text-xs leading-relaxed text-ink-3">{note}</p>}
          <Field label="服务商" htmlFor={`provider-${kind}`}>
            <Select
              id={`provider-${kind}`}
              testId={`provider-select-${kind}`}
              value={selected}
              disabled={disabled || choices.length === 0}
              onValueChange={(v) => settings.chooseProvider(kind, v)}
              placeholder={choices.length === 0 ? '暂无可配置的服务商' : '请选择服务商'}
              options={[
                ...choices.map((p) => ({ value: p.id, label: `${p.name_zh} · ${choiceState(kind, p, settings)}` })),
                ...(selected && !choices.some((p) => p.id === selected) ? [{ value: selected, label: selected }] : []),
              ]}
            />
          </Field>
          {children}
          {entry && (
            <div className="flex items-center gap-3 pt-1">
              <p
                className={cx(
                  'flex-1 text-xs',
                  !status ? 'text-ink-3' : status.ok ? 'text-emerald-600 dark:text-emerald-400' : 'text-red-500',
                )}
                data-testid={`provider-status-${kind}`}
              >
                {status ? status.text : '点击校验并保存当前分类配置'}
              </p>
              <Button
                size="sm"
                variant="subtle"
                disabled={disabled}
                onClick={() => settings.validateAndSave(kind, true).catch(() => {})}
              >
                {settings.validating[kind] ? <Spinner className="h-3.5 w-3.5" /> : <ShieldCheck className="h-3.5 w-3.5" />}
                校验并保存
              </Button>
            </div>
          )}
        </div>
      )}
    </section>
  );
}

export default function ProviderSection({
  settings,
  ready,
  saving,
  serverStopped,
}: {
  settings: ProviderSettings;
  ready: boolean | undefined;
  saving: boolean;
  serverStopped: boolean;
}) {
  const [linkError, setLinkError] = useState('');
  const disabled = ready !== true || settings.readFailed || saving || settings.anyValidating;
  const speaker = settings.edited.speaker;
  const translation = settings.edited.translation;
  const voice = settings.edited.voice;
  const voiceChoices = kindChoices('voice', settings.providers.voice);
  const speakerProvider = speaker ? normaliseProvider(speaker.provider) : '';

  const openTutorial = () => {
    setLinkError('');
    openURL(PROVIDER_TUTORIAL_URL).catch((e) => {
      console.warn('cannot open the tutorial:', errorText(e));
      setLinkError(`无法打开浏览器，请复制链接查看配置教程：${PROVIDER_TUTORIAL_URL}`);
    });
  };

  return (
    <div className="space-y-3">
      <div className="flex flex-wrap items-center gap-3">
        <Button variant="ghost" size="sm" className="-ml-2 text-accent" onClick={openTutorial}>
          <BookOpen className="h-4 w-4" /> 不会配置？点我查看配置教程
        </Button>
        {settings.readFailed && (
          <Button size="sm" onClick={settings.reload} disabled={settings.loading}>
            <RefreshCw className="h-3.5 w-3.5" /> 重新读取服务商配置
          </Button>
        )}
        {settings.loading && (
          <span className="flex items-center gap-1.5 text-xs text-ink-3">
            <Spinner className="h-3.5 w-3.5" /> 加载配置中...
          </span>
        )}
      </div>
      {linkError && <p className="selectable text-xs text-red-500">{linkError}</p>}
      <p className="rounded-lg bg-accent-soft px-3 py-2 text-xs leading-relaxed text-ink-2">
        API 大模型需要联网，可能产生费用；已安装的本地离线模型无需 API 密钥，可在翻译模型中选择。使用 API 时请选择服务商并校验保存，密钥仅显示掩码。
      </p>
      {serverStopped && ready !== true ? (
        <p className="text-xs text-amber-600 dark:text-amber-400">翻译服务已停止</p>
      ) : ready === undefined ? (
        <p className="flex items-center gap-1.5 text-xs text-ink-3">
          <Spinner className="h-3.5 w-3.5" /> 正在检查翻译服务状态…
        </p>
      ) : ready === false ? (
        <p className="text-xs leading-relaxed text-amber-600 dark:text-amber-400" data-testid="provider-server-down">
          翻译服务未启动，暂时无法读取服务商配置，这不代表没有配置。请先启动翻译服务。
        </p>
      ) : null}

      <KindBlock
        kind="speaker"
        title="说话人识别"
        icon={<Mic className="h-4 w-4" />}
        settings={settings}
        ready={ready}
        disabled={disabled}
        note="Tarvio·Talsi使用已安装的本地模型，无需 API Key；以下仅配置外部识别服务。"
      >
        {speakerProvider === 'aliyun' && (
          <p className="rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-xs leading-relaxed text-amber-700 dark:text-amber-300">
            阿里云说话人识别尚未接入，暂不支持配置或调用。请选择火山引擎，或在任务中使用本地Tarvio·Talsi。
          </p>
        )}
        {speaker && speakerProvider === 'volcano' && (
          <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
            <div className="md:col-span-2">
              <Field label="服务地址（内置）" htmlFor="speaker-url">
                <TextInput id="speaker-url" readOnly value={VOLCANO_FLASH_ASR_URL} className="font-mono text-xs" />
              </Field>
            </div>
            <Field label="API Key" htmlFor="speaker-key">
              <KeyInput
                id="speaker-key"
                value={speaker.api_key ?? ''}
                placeholder="语音识别 API Key（不是旧 Access Token）"
                disabled={disabled}
                onChange={(v) => settings.editField('speaker', 'api_key', v)}
              />
            </Field>
            <ModelNameInput
              id="speaker-model"
              value={(speaker as { model_name?: string }).model_name ?? ''}
              placeholder="bigmodel"
              disabled={disabled}
              provider={speaker.provider}
              onChange={(v) => settings.editField('speaker', 'model_name', v)}
            />
          </div>
        )}
      </KindBlock>

      <KindBlock
        kind="translation"
        title="大模型（翻译 / 文案 / 智能任务共用）"
        icon={<Languages className="h-4 w-4" />}
        settings={settings}
        ready={ready}
        disabled={disabled}
      >
        <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
          <Field label="API Key" htmlFor="translation-key">
            <KeyInput
              id="translation-key"
              value={translation?.api_key ?? ''}
              placeholder="sk-xxxxxxxxxxxxxxxx"
              disabled={disabled || !translation}
              onChange={(v) => settings.editField('translation', 'api_key', v)}
            />
          </Field>
          <Field label="API Base URL（选填）" htmlFor="translation-base">
            <TextInput
              id="translation-base"
              value={(translation as { api_base?: string } | null)?.api_base ?? ''}
              placeholder="不填则使用服务内置地址"
              disabled={disabled || !translation}
              onChange={(e) => settings.editField('translation', 'api_base', e.target.value)}
              className="font-mono text-xs"
            />
          </Field>
          <div className="md:col-span-2">
            <ModelNameInput
              id="translation-model"
              value={(translation as { model_name?: string } | null)?.model_name ?? ''}
              placeholder={translation ? defaultModelName(translation.provider) : ''}
              disabled={disabled || !translation}
              provider={translation?.provider ?? ''}
              onChange={(v) => settings.editField('translation', 'model_name', v)}
            />
          </div>
        </div>
      </KindBlock>

      {voiceChoices.length > 0 && (
        <KindBlock
          kind="voice"
          title="声音克隆"
          icon={<Waves className="h-4 w-4" />}
          settings={settings}
          ready={ready}
          disabled={disabled}
          note="Tarvio本地配音无需 API Key。外部声音克隆服务尚未接入时不提供配置入口，已有配置仍保留。"
        >
          {voice && (
            <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
              <Field label="API Key" htmlFor="voice-key">
                <KeyInput
                  id="voice-key"
                  value={voice.api_key ?? ''}
                  placeholder="your_api_key"
                  disabled={disabled}
                  onChange={(v) => settings.editField('voice', 'api_key', v)}
                />
              </Field>
              <Field label="API Base URL（选填）" htmlFor="voice-base">
                <TextInput
                  id="voice-base"
                  value={(voice as { api_base?: string }).api_base ?? ''}
                  disabled={disabled}
                  onChange={(e) => settings.editField('voice', 'api_base', e.target.value)}
                  className="font-mono text-xs"
                />
              </Field>
            </div>
          )}
        </KindBlock>
      )}
    </div>
  );
}
