// The "模型就绪状态" section of the global settings.
import { useEffect } from 'react';
import { RefreshCw } from 'lucide-react';
import { Button, Spinner } from '../../components/ui';
import { cloneStatusDetail, cloneStatusText } from '../../lib/modelReadiness';
import { CLONE_ENGINES, useMetadataCache } from '../../stores/metadataCache';

export default function ModelReadinessSection({ ready }: { ready: boolean | undefined }) {
  const { asrModels, translationModels, cloneStatus, loading, error, load, clear } = useMetadataCache();
  // Figures of a server that no longer answers are not shown.
  useEffect(() => {
    if (ready === false) clear();
  }, [ready, clear]);
  return (
    <div className="space-y-3">
      <div className="flex items-center gap-3">
        <div className="flex-1 text-xs text-ink-3">
          {ready === undefined ? '正在检查翻译服务…' : ready === false ? '翻译服务未启动，暂时无法查询模型状态' : loading ? '加载中…' : ''}
        </div>
        <Button size="sm" onClick={() => void load(true)} disabled={ready !== true || loading}>
          {loading ? <Spinner className="h-3.5 w-3.5" /> : <RefreshCw className="h-3.5 w-3.5" />} 刷新
        </Button>
      </div>
      {error && <p className="text-xs text-red-500">{error}</p>}
      <div className="grid grid-cols-2 gap-3">
        <div className="rounded-lg border border-line bg-surface px-3 py-2.5 text-xs text-ink-2">
          ASR 模型条目: <span className="font-semibold text-ink">{asrModels ? asrModels.length : '-'}</span>
        </div>
        <div className="rounded-lg border border-line bg-surface px-3 py-2.5 text-xs text-ink-2">
          翻译模型条目: <span className="font-semibold text-ink">{translationModels ? translationModels.length : '-'}</span>
        </div>
      </div>
      <ul className="space-y-1.5">
        {CLONE_ENGINES.filter((e) => e in cloneStatus).map((engine) => (
          <li
            key={engine}
            className="rounded-lg border border-line bg-surface px-3 py-2 text-xs text-ink-2"
            data-testid={`clone-status-${engine}`}
          >
            <details>
              <summary className="flex cursor-pointer list-none items-center gap-2">
                <span className="min-w-0 flex-1 truncate">{`克隆 ${engine}: ${cloneStatusText(cloneStatus[engine])}`}</span>
                <span className="shrink-0 text-[11px] text-ink-3 underline-offset-2 hover:underline">详情</span>
              </summary>
              <ul className="selectable mt-1.5 space-y-0.5 text-[11px] break-all text-ink-3" data-testid="clone-status-details">
                {cloneStatusDetail(cloneStatus[engine]).map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            </details>
          </li>
        ))}
      </ul>
    </div>
  );
}
