import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../test/domRoot';

const bridge = vi.hoisted(() => ({
  GetLocalGPUStatus: vi.fn(),
  GetProject: vi.fn(),
  subscribe: vi.fn(() => () => {}),
}));
vi.mock('../bridge', () => bridge);

import GpuStatusBanner, { bannerText } from './GpuStatusBanner';
import { useEditorBusyStore } from '../stores/editorBusyStore';
import { useGpuStatusStore } from '../stores/gpuStatusStore';
import { useProjectStore } from '../stores/projectStore';
import { LocalGPUStatus } from '../bridge/mirrors';
import type { Project } from '../types/models';
import { useViewStore } from '../stores/viewStore';
import { useLipSyncStore, type LipSyncProject } from '../stores/lipSyncStore';
import { useLipSyncEditor } from '../screens/lipsync/editorState';
import { IDLE_RENDER } from '../screens/lipsync/logic';

const BUSY_TEXT =
  '本地推理资源使用中：暂不可启动冲突的克隆、识别、OCR、字幕擦除或对口型任务；可浏览项目、查看剧集状态或使用云端。';
const busy = { localAIBlocked: true, digitalHumanBlocked: true, message: BUSY_TEXT };
const free = { localAIBlocked: false, digitalHumanBlocked: false, message: '' };

const dom = domRoot();
const banner = () => document.querySelector('[data-testid="gpu-banner"]');
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  vi.useRealTimers();
  useEditorBusyStore.getState().reset();
  useGpuStatusStore.setState({ status: LocalGPUStatus.createFrom({}) });
  useViewStore.setState({ currentView: 'translation' });
  useLipSyncStore.setState({ currentProject: null });
  useProjectStore.setState({ currentProject: { id: 'p1', name: 'demo' } as Project, cloning: {} });
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

describe('GPU status banner', () => {
  it('does not offer the cloud while cloud processing is not open', () => {
    expect(bannerText(LocalGPUStatus.createFrom(busy), false)).toBe(
      '本地推理资源使用中：暂不可启动冲突的克隆、识别、OCR、字幕擦除或对口型任务；可浏览项目、查看剧集状态。',
    );
    expect(bannerText(LocalGPUStatus.createFrom(busy), true)).toBe(BUSY_TEXT);
    expect(bannerText(LocalGPUStatus.createFrom({ seriesId: 's1' }), false)).toBe(
      '剧集正在后台处理，可自由切换项目查看状态。',
    );
  });

  it("stays away while the open editor's own re-dub holds the GPU, and after it ends", async () => {
    bridge.GetLocalGPUStatus.mockResolvedValue(busy);
    act(() => useEditorBusyStore.getState().setBusy('segmentRegen', true));
    act(() => dom.root.render(<GpuStatusBanner />));
    await settle();
    expect(useGpuStatusStore.getState().status.localAIBlocked).toBe(true);
    expect(banner()).toBeNull();

    // The re-dub ends; the status read right after it answers that the GPU is free.
    let answer: (v: object) => void = () => {};
    bridge.GetLocalGPUStatus.mockImplementation(() => new Promise((r) => (answer = r)));
    act(() => useEditorBusyStore.getState().setBusy('segmentRegen', false));
    expect(banner()).toBeNull();
    await act(async () => answer(free));
    await settle();
    expect(banner()).toBeNull();
    expect(useGpuStatusStore.getState().status.localAIBlocked).toBe(false);
  });

  it("stays away while the lip-sync editor's own render holds the GPU", async () => {
    bridge.GetLocalGPUStatus.mockResolvedValue(busy);
    useProjectStore.setState({ currentProject: null });
    useViewStore.setState({ currentView: 'lipsync' });
    useLipSyncStore.setState({ currentProject: { id: 'l1', name: 'face.mp4' } as LipSyncProject });
    act(() => useLipSyncEditor.getState().set({ render: { ...IDLE_RENDER, isRunning: true, status: 'processing' } }));
    act(() => dom.root.render(<GpuStatusBanner />));
    await settle();
    expect(banner()).toBeNull();
    // Another project's render: this one's editor is idle, and the banner says why its work waits.
    act(() => useLipSyncEditor.getState().set({ render: IDLE_RENDER }));
    await settle();
    expect(banner()).not.toBeNull();
  });

  it('shows, without the cloud, when other work holds the GPU', async () => {
    bridge.GetLocalGPUStatus.mockResolvedValue(busy);
    act(() => dom.root.render(<GpuStatusBanner />));
    await settle();
    expect(banner()?.textContent).toBe(
      '本地推理资源使用中：暂不可启动冲突的克隆、识别、OCR、字幕擦除或对口型任务；可浏览项目、查看剧集状态。',
    );
  });
});
