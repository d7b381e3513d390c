// The system hardware information dialog.
import { useCallback, useEffect, useState } from 'react';
import { AlertTriangle, CheckCircle2, Cpu, HardDrive, MemoryStick, Monitor, RefreshCw } from 'lucide-react';
import { GetSystemInfo } from '../bridge';
import type { SystemInfo } from '../bridge/mirrors';
import { Badge, Button, Dialog, IconButton, ProgressBar, Spinner, cx } from './ui';

// Without a device the check has failed (it asks for an NVIDIA card): saying that local models
// will run on the CPU would contradict the banner above, which says they will not run here.
export function noGpuText(capable: boolean): string {
  return capable ? '未检测到 NVIDIA GPU，本地 AI 模型将使用 CPU 运行（速度较慢）' : '未检测到 NVIDIA GPU';
}

const one = (n: number) => (Number.isFinite(n) ? n.toFixed(1) : '0.0');

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex items-center justify-between text-xs">
      <span className="text-ink-3">{label}</span>
      <span className="font-medium text-ink">{value}</span>
    </div>
  );
}

function Card({ icon, title, badge, children }: { icon: React.ReactNode; title: string; badge?: React.ReactNode; children: React.ReactNode }) {
  return (
    <div className="rounded-xl border border-line bg-surface-2 p-4">
      <div className="mb-3 flex items-center gap-2">
        <span className="text-accent">{icon}</span>
        <h3 className="text-sm font-semibold text-ink">{title}</h3>
        <span className="ml-auto">{badge}</span>
      </div>
      <div className="space-y-2">{children}</div>
    </div>
  );
}

export default function HardwareInfoDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');

  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      setInfo(await GetSystemInfo());
    } catch (e) {
      const text = typeof e === 'string' ? e : '';
      setInfo(null);
      setError(text || '获取系统信息失败，请重新检测硬件及显卡驱动');
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="系统硬件信息"
      icon={<Monitor className="h-5 w-5 text-accent" />}
      width="max-w-2xl"
      testId="hardware-dialog"
      footer={<Button onClick={onClose}>关闭</Button>}
    >
      <div className="mb-3 flex justify-end">
        <IconButton label="刷新" onClick={() => void load()} disabled={loading} className="h-8 w-8">
          <RefreshCw className={cx('h-4 w-4', loading && 'animate-spin')} />
        </IconButton>
      </div>
      {loading && !info && (
        <div className="flex items-center justify-center gap-2 py-12 text-sm text-ink-2">
          <Spinner /> 正在检测硬件信息...
        </div>
      )}
      {!loading && error && <p className="rounded-xl border border-red-500/30 bg-red-500/8 px-4 py-3 text-sm text-red-500">{error}</p>}
      {info && (
        <div className="space-y-4">
          {info.is_capable_for_local_models ? (
            <div className="flex gap-3 rounded-xl border border-emerald-500/30 bg-emerald-500/10 px-4 py-3">
              <CheckCircle2 className="mt-0.5 h-5 w-5 shrink-0 text-emerald-500" />
              <div>
                <div className="text-sm font-semibold text-emerald-700 dark:text-emerald-300">您的电脑满足本地运行最低配置</div>
                <div className="mt-0.5 text-xs text-ink-2">最低要求：NVIDIA 显卡显存 8GB、系统内存 16GB；实际运行速度受模型和任务影响</div>
              </div>
            </div>
          ) : (
            <div className="flex gap-3 rounded-xl border border-amber-500/30 bg-amber-500/10 px-4 py-3">
              <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0 text-amber-500" />
              <div>
                <div className="text-sm font-semibold text-amber-700 dark:text-amber-300">当前设备未通过本地运行配置检查</div>
                <div className="mt-0.5 text-xs text-ink-2">
                  需要 NVIDIA 显卡显存 8GB 及以上、系统内存 16GB 及以上。云端服务暂未开放。可重新检测硬件及驱动。
                </div>
              </div>
            </div>
          )}
          <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
            <Card
              icon={<HardDrive className="h-4 w-4" />}
              title="显卡 (GPU)"
              badge={<Badge tone={info.gpu.has_cuda ? 'green' : 'grey'}>{info.gpu.has_cuda ? 'CUDA 可用' : 'CUDA 不可用'}</Badge>}
            >
              {info.gpu.devices.length === 0 ? (
                <p className="text-xs leading-relaxed text-ink-3" data-testid="hardware-no-gpu">
                  {noGpuText(info.is_capable_for_local_models)}
                </p>
              ) : (
                info.gpu.devices.map((d) => {
                  const used = d.total_vram_gb > 0 ? ((d.total_vram_gb - d.free_vram_gb) / d.total_vram_gb) * 100 : 0;
                  return (
                    <div key={d.index} className="space-y-1.5">
                      <div className="truncate text-xs font-medium text-ink">{d.name}</div>
                      <Row label="显存总量" value={`${one(d.total_vram_gb)} GB`} />
                      <Row label="可用显存" value={`${one(d.free_vram_gb)} GB`} />
                      <Row label="显存使用率" value={`${one(used)}%`} />
                      <ProgressBar value={used} />
                    </div>
                  );
                })
              )}
            </Card>
            <Card icon={<Monitor className="h-4 w-4" />} title="操作系统">
              <Row label="系统" value={`${info.os} ${info.os_release}`} />
            </Card>
            <Card icon={<Cpu className="h-4 w-4" />} title="处理器 (CPU)">
              <Row label="物理核心" value={`${info.cpu.physical_cores} 核`} />
              <Row label="逻辑核心" value={`${info.cpu.total_cores} 线程`} />
              <Row label="当前使用率" value={`${one(info.cpu.usage_percent)}%`} />
              <ProgressBar value={info.cpu.usage_percent} />
            </Card>
            <Card icon={<MemoryStick className="h-4 w-4" />} title="内存 (RAM)">
              <Row label="总容量" value={`${one(info.ram.total_gb)} GB`} />
              <Row label="可用" value={`${one(info.ram.available_gb)} GB`} />
              <Row label="使用率" value={`${one(info.ram.usage_percent)}%`} />
              <ProgressBar value={info.ram.usage_percent} />
            </Card>
          </div>
        </div>
      )}
    </Dialog>
  );
}
