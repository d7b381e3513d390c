import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../test/domRoot';

const bridge = vi.hoisted(() => ({ GetSystemInfo: vi.fn() }));
vi.mock('../bridge', () => bridge);

import HardwareInfoDialog from './HardwareInfoDialog';
import { TooltipProvider } from './ui/tooltip';

const dom = domRoot();

const machine = (devices: object[], capable: boolean) => ({
  os: 'Linux',
  os_release: '6.1',
  ram: { total_gb: 8, available_gb: 4, usage_percent: 50 },
  cpu: { physical_cores: 4, total_cores: 8, usage_percent: 10 },
  gpu: { has_cuda: devices.length > 0, devices },
  is_capable_for_local_models: capable,
});

beforeEach(() => {
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

async function show(info: object) {
  bridge.GetSystemInfo.mockResolvedValue(info);
  await act(async () =>
    dom.root.render(
      <TooltipProvider>
        <HardwareInfoDialog open onClose={() => {}} />
      </TooltipProvider>,
    ),
  );
  const dialog = document.querySelector('[data-testid="hardware-dialog"]');
  expect(dialog).not.toBeNull();
  return dialog!.textContent ?? '';
}

describe('hardware dialog', () => {
  it('a machine without a GPU fails the check and is not promised CPU runs of the local models', async () => {
    const text = await show(machine([], false));
    expect(text).toContain('当前设备未通过本地运行配置检查');
    expect(text).toContain('未检测到 NVIDIA GPU');
    expect(text).not.toContain('CPU 运行');
  });

  it('a capable machine lists its GPU', async () => {
    const text = await show(
      machine(
        [{ index: 0, name: 'RTX', total_vram_gb: 12, free_vram_gb: 6, allocated_vram_gb: 0, reserved_vram_gb: 0 }],
        true,
      ),
    );
    expect(text).toContain('您的电脑满足本地运行最低配置');
    expect(text).toContain('RTX');
    expect(text).toContain('显存使用率50.0%');
  });
});
