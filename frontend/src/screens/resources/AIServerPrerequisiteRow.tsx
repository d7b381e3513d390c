// The local AI server program, installed by the update service before the AI runtime package.
import { ProgressBar } from '../../components/ui';
import { useUpdateStore } from '../../stores/updateStore';
import { formatBytes, formatPercent1 } from './format';
import { PREREQUISITE_BUSY } from './setupModel';

const STATE_TEXT: Record<string, string> = {
  checking: '检查中',
  available: '准备下载',
  downloading: '下载中',
  verifying: '校验中',
  installing: '安装中',
  installed: '已安装',
  failed: '失败',
};

export default function AIServerPrerequisiteRow() {
  const entry = useUpdateStore((s) => s.components['ai-server']);
  const version = entry.current?.version;
  const text = STATE_TEXT[entry.status] ?? (version && version !== '0.0.0' ? '已安装' : '待安装');
  const showBar = PREREQUISITE_BUSY.has(entry.status) || entry.status === 'failed';
  return (
    <div className="rounded-lg border border-line bg-surface px-3 py-2.5" data-testid="ai-server-prerequisite">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium text-ink">AI 本地服务</div>
          <div className="text-[11px] text-ink-3">前置组件</div>
        </div>
        <span className="text-xs text-ink-2">{text}</span>
      </div>
      {showBar && (
        <div className="mt-2 space-y-1">
          {entry.total > 0 && (
            <>
              <ProgressBar value={entry.percent} />
              <div className="flex justify-between text-[11px] text-ink-3 tabular-nums">
                <span>
                  {formatBytes(entry.downloaded)} / {formatBytes(entry.total)}
                </span>
                <span>{formatPercent1(entry.percent)}</span>
              </div>
            </>
          )}
          {entry.message && <p className="text-[11px] text-ink-3">{entry.message}</p>}
          {entry.error && <p className="text-[11px] break-all text-red-500">{entry.error}</p>}
        </div>
      )}
    </div>
  );
}
