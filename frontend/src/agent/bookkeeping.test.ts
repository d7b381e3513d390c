import { beforeEach, describe, expect, it } from 'vitest';
import { loadPersisted, useAgentTaskStore } from '../stores/agentTaskStore';
import { applyWorkflowDetails, type WorkflowStoreSide } from './bookkeeping';
import type { AgentToolDetails, WorkflowStage } from './types';

const side: WorkflowStoreSide = {
  workflow: () => useAgentTaskStore.getState().workflow,
  setWorkflow: (wf) => useAgentTaskStore.getState().setWorkflow(wf),
  patchWorkflow: (f) => useAgentTaskStore.getState().patchWorkflow(f),
  upsertWorkflowStage: (id, f) => useAgentTaskStore.getState().upsertWorkflowStage(id, f),
};
const stage = (id: string, status: WorkflowStage['status'], progress = 0): WorkflowStage => ({
  id,
  label: id,
  status,
  progress,
});
const wf = () => useAgentTaskStore.getState().workflow!;

beforeEach(() => useAgentTaskStore.setState(loadPersisted(undefined)));

describe('applyWorkflowDetails', () => {
  it('ignores details without stages', () => {
    applyWorkflowDetails(side, { progress: 5, runId: 'r' }, 'run');
    expect(useAgentTaskStore.getState().workflow).toBeUndefined();
  });

  it.each([
    [{ resumeRequest: { workflowKind: 'lipsync' }, kind: 'series' }, 'lipsync', '视频翻译与配音'],
    [{ kind: 'video_generation', title: 'AI 视频生成' }, 'video_generation', 'AI 视频生成'],
    [{ title: '剧集多语种处理' }, 'series', '剧集多语种处理'],
    [{}, 'video_translation', '视频翻译与配音'],
  ] as [AgentToolDetails, string, string][])('a new run sets a new workflow (%j)', (extra, kind, title) => {
    applyWorkflowDetails(side, { workflowStages: [stage('a', 'running')], lang: 'en', stage: 'a', ...extra }, 'run-1');
    expect(wf()).toMatchObject({ id: 'run-1', kind, title, status: 'running', tgtLangs: ['en'], currentStageId: 'a' });
  });

  it('patches the same run: status from the stages, project and resume kept when not reported', () => {
    applyWorkflowDetails(
      side,
      {
        runId: 'r',
        projectId: 'p1',
        resumeRequest: { projectId: 'p1' },
        workflowStages: [stage('a', 'running'), stage('b', 'pending')],
      },
      'x',
    );
    const cases: [WorkflowStage[], string | undefined, string][] = [
      [[stage('a', 'done', 100), stage('b', 'running', 20)], 'b', 'running'],
      [[stage('a', 'done', 100), stage('b', 'paused', 20)], 'b', 'paused'],
      [[stage('a', 'error'), stage('b', 'paused')], 'b', 'error'],
      [[stage('a', 'done', 100), stage('b', 'done', 100)], 'completed', 'done'],
    ];
    for (const [stages, current, status] of cases) {
      applyWorkflowDetails(side, { runId: 'r', stage: current, overallProgress: 120, workflowStages: stages }, 'x');
      expect(wf().status, status).toBe(status);
    }
    expect(wf()).toMatchObject({ id: 'r', projectId: 'p1', resumeRequest: { projectId: 'p1' }, overallProgress: 100 });
    expect(wf().stages.map((s) => [s.id, s.status])).toEqual([
      ['a', 'done'],
      ['b', 'done'],
    ]);
  });
});
