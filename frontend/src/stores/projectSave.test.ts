import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ GetProject: vi.fn(), SaveProject: vi.fn() }));
vi.mock('../bridge', () => bridge);
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), { error: vi.fn(), success: vi.fn() }) }));

import { onProjectUpdated, resetProjectSyncForTests } from '../events/projectSync';
import type { Project } from '../types/models';
import { PROJECT_RELOAD_NEEDED, saveProjectCopy } from './projectSave';
import { useProjectStore } from './projectStore';

const project = (o: Partial<Project>): Project =>
  ({ id: 'p1', name: 'clip', status: 'analyzed', duration: 0, subtitles: [], tracks: [], ...o }) as Project;

beforeEach(() => {
  resetProjectSyncForTests();
  bridge.GetProject.mockReset();
  bridge.SaveProject.mockReset();
  useProjectStore.setState({ currentProject: null, mainProject: null });
});

describe('the revision the page saves with', () => {
  it('is the one of the last project:updated read, never an older one', async () => {
    useProjectStore.getState().openProject(project({ revision: 3 }));
    bridge.GetProject.mockResolvedValueOnce(project({ revision: 7, status: 'dubbed' }));
    await onProjectUpdated('p1');
    // A slower answer that is older than what the page shows changes nothing.
    bridge.GetProject.mockResolvedValueOnce(project({ revision: 5, status: 'dubbing' }));
    await onProjectUpdated('p1');
    expect(useProjectStore.getState().currentProject).toMatchObject({ revision: 7, status: 'dubbed' });

    bridge.SaveProject.mockResolvedValueOnce(null);
    await saveProjectCopy(useProjectStore.getState().currentProject!);
    expect(bridge.SaveProject.mock.calls[0][0]).toMatchObject({ id: 'p1', revision: 7 });
  });

  it('reloads the stored project when a save is refused as too old, and still reports the refusal', async () => {
    useProjectStore.getState().openProject(project({ revision: 1, name: 'old' }));
    bridge.SaveProject.mockRejectedValueOnce(PROJECT_RELOAD_NEEDED);
    bridge.GetProject.mockResolvedValueOnce(project({ revision: 90, name: 'stored' }));
    await expect(saveProjectCopy(useProjectStore.getState().currentProject!)).rejects.toBe(PROJECT_RELOAD_NEEDED);
    expect(useProjectStore.getState().currentProject).toMatchObject({ revision: 90, name: 'stored' });
  });

  it('leaves the editor alone on any other failure', async () => {
    useProjectStore.getState().openProject(project({ revision: 2 }));
    bridge.SaveProject.mockRejectedValueOnce('disk full');
    await expect(saveProjectCopy(useProjectStore.getState().currentProject!)).rejects.toBe('disk full');
    expect(bridge.GetProject).not.toHaveBeenCalled();
  });
});
