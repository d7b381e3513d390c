import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ CheckHardwareCapable: vi.fn() }));
vi.mock('../bridge', () => bridge);

import { UNKNOWN_HARDWARE_MESSAGE, normaliseVerdict, useResourceStore } from './resourceStore';

beforeEach(() => {
  useResourceStore.setState({ hardwareEligibility: null, hardwareNoticeShown: false, setupDialogOpen: false, setupRequired: true });
  bridge.CheckHardwareCapable.mockReset();
});

describe('hardware verdicts', () => {
  it.each([
    [{ capable: true, status: 'eligible', message: 'ok' }, true, 'eligible', 'ok'],
    [{ capable: true, status: 'unknown', message: 'odd' }, false, 'unknown', 'odd'],
    [{ capable: false, status: 'unsupported', message: '  ' }, false, 'unsupported', UNKNOWN_HARDWARE_MESSAGE],
    ['not a record', false, 'unknown', UNKNOWN_HARDWARE_MESSAGE],
  ])('%o', (value, capable, status, message) => {
    expect(normaliseVerdict(value)).toMatchObject({ capable, status, message });
  });

  it('the first not-capable verdict opens the dialog once; a second one only replaces the verdict', () => {
    const store = useResourceStore.getState();
    store.receiveVerdict({ capable: false, status: 'unsupported', message: '显存不足' });
    expect(useResourceStore.getState()).toMatchObject({ setupDialogOpen: true, setupRequired: false, hardwareNoticeShown: true });
    store.closeSetupDialog();
    store.receiveVerdict({ capable: false, status: 'unsupported', message: '内存不足' });
    expect(useResourceStore.getState().setupDialogOpen).toBe(false);
    expect(useResourceStore.getState().hardwareEligibility?.message).toBe('内存不足');
  });

  it('a failed check becomes an unknown verdict with the error', async () => {
    bridge.CheckHardwareCapable.mockRejectedValue('nvidia-smi crashed');
    await useResourceStore.getState().checkStatus();
    expect(useResourceStore.getState().hardwareEligibility).toMatchObject({
      status: 'unknown',
      message: '硬件检测失败，请重新检测：nvidia-smi crashed',
    });
  });
});
