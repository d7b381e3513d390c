import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ DeleteProject: vi.fn(async () => null) }));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));

import { useDialogStore } from '../../stores/dialogStore';
import { eventually } from '../../test/eventually';
import type { Project } from '../../types/models';
import { deleteProject } from './TranslationHome';

beforeEach(() => {
  bridge.DeleteProject.mockClear();
});

describe('deleting a project from the home', () => {
  it('asks with the focus on 取消; a refusal deletes nothing and reloads nothing', async () => {
    const asked = deleteProject({ id: 'p1', name: 'broken.mp4' } as Project);
    await eventually(() =>
      expect(useDialogStore.getState().message).toBe('确定要删除项目“broken.mp4”吗？此操作不可恢复。'),
    );
    // Enter alone must not delete the project for good.
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    expect(await asked).toBe(false);
    expect(bridge.DeleteProject).not.toHaveBeenCalled();
  });
});
