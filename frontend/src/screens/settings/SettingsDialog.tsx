// The settings dialog in its two forms: the global settings ("全局设置": ports, providers, model
// readiness, versions; saved with one button) and the providers-only form ("AI 服务商配置").
import { useCallback, useEffect, useState } from 'react';
import { Activity, AlertCircle, Info, KeyRound, Lock, PlugZap, Settings, Unlock } from 'lucide-react';
import { Button, Dialog, Field, SectionCard, Spinner, TextInput, cx } from '../../components/ui';
import { useAIServiceReady } from '../../hooks/useAIServiceReady';
import { providerErrorText } from '../../lib/providers';
import { DEFAULT_AI_PORT, DEFAULT_DH_PORT } from '../../lib/settings';
import { useConfigStore } from '../../stores/configStore';
import { showConfirm } from '../../stores/dialogStore';
import { useMetadataCache } from '../../stores/metadataCache';
import LegalNoticeDialog from './LegalNoticeDialog';
import ModelReadinessSection from './ModelReadinessSection';
import ProviderSection from './ProviderSection';
import { useProviderSettings } from './useProviderSettings';
import VersionsPanel from './VersionsPanel';

export const PORT_RANGE_ERROR = '服务端口必须是 1–65535 之间的整数';
export const PORT_CLASH_ERROR = '翻译服务与数字人服务不能使用相同端口';

// Both ports whole numbers from 1 to 65535 and distinct; returns the refusal or the two ports.
export function checkPorts(ai: string, dh: string): { error: string } | { ai: number; dh: number } {
  const parse = (s: string) => (/^\s*\d+\s*$/.test(s) ? Number(s) : NaN);
  const a = parse(ai);
  const d = parse(dh);
  const valid = (n: number) => Number.isInteger(n) && n >= 1 && n <= 65535;
  if (!valid(a) || !valid(d)) return { error: PORT_RANGE_ERROR };
  if (a === d) return { error: PORT_CLASH_ERROR };
  return { ai: a, dh: d };
}

type LockState = 'locked' | 'confirming' | 'unlocked';

function PortField({
  id,
  label,
  value,
  onChange,
  hint,
  disabled,
}: {
  id: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  hint: string;
  disabled: boolean;
}) {
  const [lock, setLock] = useState<LockState>('locked');
  // The button stays enabled while the question is open, so the focus can come back to it.
  const unlock = async () => {
    if (lock !== 'locked') return;
    setLock('confirming');
    const ok = await showConfirm(
      `警告：修改${label}可能导致客户端无法连接服务，相关功能将不可用。\n\n请确认新端口未被其他程序占用，并与服务端实际监听端口一致；保存后可能需要重启对应服务。\n\n如果不清楚端口的用途，请取消并保留默认值。确定要解锁修改吗？`,
    );
    setLock(ok ? 'unlocked' : 'locked');
  };
  return (
    <Field label={label} htmlFor={id} hint={hint}>
      <div className="flex gap-2">
        <TextInput
          id={id}
          type="number"
          min={1}
          max={65535}
          step={1}
          value={value}
          disabled={disabled || lock !== 'unlocked'}
          onChange={(e) => onChange(e.target.value)}
          className="font-mono"
        />
        <Button size="md" onClick={() => void unlock()} disabled={disabled || lock === 'unlocked'} className="shrink-0">
          {lock === 'unlocked' ? <Unlock className="h-3.5 w-3.5" /> : <Lock className="h-3.5 w-3.5" />}
          {lock === 'locked' ? '修改' : lock === 'confirming' ? '请确认' : '已解锁'}
        </Button>
      </div>
    </Field>
  );
}

export default function SettingsDialog({
  open,
  onClose,
  providersOnly = false,
  requestedProvider = '',
}: {
  open: boolean;
  onClose: () => void;
  providersOnly?: boolean;
  requestedProvider?: string;
}) {
  const config = useConfigStore((s) => s.config);
  const configError = useConfigStore((s) => s.error);
  const ready = useAIServiceReady(open);
  const active = open && ready === true;
  const settings = useProviderSettings({ active, ready, requestedProvider, providersOnly });
  const [aiPort, setAiPort] = useState(String(DEFAULT_AI_PORT));
  const [dhPort, setDhPort] = useState(String(DEFAULT_DH_PORT));
  const [saving, setSaving] = useState(false);
  const [serverStopped, setServerStopped] = useState(false);
  const [legalOpen, setLegalOpen] = useState(false);
  const { setTopError, clearStatus, dropLoaded } = settings;

  // Opening: fresh messages and a fresh read of the configuration.
  useEffect(() => {
    if (!open) return;
    setTopError('');
    clearStatus();
    setServerStopped(false);
    void useConfigStore.getState().loadConfig();
  }, [open, setTopError, clearStatus]);

  // The editable copy follows the store's configuration.
  useEffect(() => {
    if (!config) return;
    setAiPort(String(config.serverPort > 0 ? config.serverPort : DEFAULT_AI_PORT));
    setDhPort(String(config.digitalHumanPort > 0 ? config.digitalHumanPort : DEFAULT_DH_PORT));
  }, [config, open]);

  useEffect(() => {
    if (active && !providersOnly) void useMetadataCache.getState().load(true);
  }, [active, providersOnly]);

  useEffect(() => {
    if (ready === true) setServerStopped(false);
  }, [ready]);

  const onServerStopped = useCallback(() => {
    setServerStopped(true);
    dropLoaded();
  }, [dropLoaded]);

  const busy = saving || settings.anyValidating;

  const save = async () => {
    setSaving(true);
    setTopError('');
    try {
      const store = useConfigStore.getState();
      if (store.config) {
        const ports = checkPorts(aiPort, dhPort);
        if ('error' in ports) throw ports.error;
        const changes: Record<string, unknown> = { serverPort: ports.ai, digitalHumanPort: ports.dh };
        const provider = settings.edited.translation?.provider?.trim();
        if (provider) changes.defaultTranslationProvider = provider;
        await store.updateConfig(changes);
        const after = useConfigStore.getState().error;
        if (after) throw after;
      }
      await settings.validateAndSave('speaker', false);
      await settings.validateAndSave('translation', false);
      await settings.validateAndSave('voice', false);
      onClose();
    } catch (e) {
      setTopError(providerErrorText(e) || '保存失败');
    } finally {
      setSaving(false);
    }
  };

  const topError = settings.topError || configError;
  const title = providersOnly ? 'AI 服务商配置' : '全局设置';

  return (
    <>
      <Dialog
        open={open}
        onClose={onClose}
        closeDisabled={busy}
        layer={providersOnly ? 'z-[85]' : 'z-[60]'}
        title={title}
        icon={providersOnly ? <KeyRound className="h-5 w-5 text-accent" /> : <Settings className="h-5 w-5 text-accent" />}
        width="max-w-3xl"
        testId={providersOnly ? 'providers-dialog' : 'settings-dialog'}
        footer={
          providersOnly ? (
            <Button variant="primary" onClick={onClose} disabled={busy}>
              完成
            </Button>
          ) : (
            <>
              <Button onClick={onClose} disabled={busy}>
                取消
              </Button>
              <Button variant="primary" onClick={() => void save()} disabled={busy} data-testid="settings-save">
                {saving && <Spinner className="h-3.5 w-3.5" />}
                保存设置
              </Button>
            </>
          )
        }
      >
        <div className="space-y-4">
          {topError && (
            <div
              role="alert"
              className="flex items-start gap-2 rounded-xl border border-red-500/30 bg-red-500/10 px-4 py-3 text-sm text-red-600 dark:text-red-300"
              data-testid="settings-error"
            >
              <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
              <span className="selectable whitespace-pre-wrap">{topError}</span>
            </div>
          )}

          {!providersOnly && (
            <SectionCard title="本地服务配置" icon={<PlugZap className="h-4 w-4" />}>
              <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
                <PortField
                  id="ai-port"
                  label="翻译服务端口"
                  value={aiPort}
                  onChange={setAiPort}
                  disabled={busy}
                  hint={`默认: 11223，服务地址: http://localhost:${aiPort}`}
                />
                <PortField
                  id="dh-port"
                  label="数字人服务端口"
                  value={dhPort}
                  onChange={setDhPort}
                  disabled={busy}
                  hint={`默认: 11224，服务地址: http://127.0.0.1:${dhPort}`}
                />
              </div>
              <p className="mt-3 flex items-center gap-1.5 text-xs text-ink-3">
                <Info className="h-3.5 w-3.5" /> 安装运行环境后，请在服务状态处手动启动本地 AI 服务。
              </p>
            </SectionCard>
          )}

          {providersOnly ? (
            <ProviderSection settings={settings} ready={ready} saving={saving} serverStopped={serverStopped} />
          ) : (
            <SectionCard title="AI 服务商配置" icon={<KeyRound className="h-4 w-4" />}>
              <ProviderSection settings={settings} ready={ready} saving={saving} serverStopped={serverStopped} />
            </SectionCard>
          )}

          {!providersOnly && (
            <SectionCard title="模型就绪状态" icon={<Activity className="h-4 w-4" />}>
              <ModelReadinessSection ready={ready} />
            </SectionCard>
          )}

          {!providersOnly && (
            <SectionCard title="版本与更新" icon={<Settings className={cx('h-4 w-4')} />}>
              <VersionsPanel onServerStopped={onServerStopped} onOpenLegal={() => setLegalOpen(true)} />
            </SectionCard>
          )}
        </div>
      </Dialog>
      <LegalNoticeDialog open={legalOpen} onClose={() => setLegalOpen(false)} />
    </>
  );
}
