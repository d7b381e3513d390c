// Follows the subtitle step of the open project by reading the project once at once and again
// 1 s after each answer, whatever the processing mode: a project opened while a step runs is
// followed too, so its progress dialog ends with the step.
import { useEffect } from 'react';
import { GetProject } from '../../bridge';
import { showAlert } from '../../stores/dialogStore';
import { useProjectStore } from '../../stores/projectStore';
import { useSubtitleAreaStore } from '../../stores/subtitleAreaStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import { MISSING_VIDEO_ALERT, jobOutcome, runningSubtitleStep, type SubtitleStep } from './subtitleJob';

export const POLL_INTERVAL_MS = 1000;

function takeWholeProject(project: Project): void {
  const store = useProjectStore.getState();
  if (store.currentProject?.id !== project.id) return;
  store.setCurrentProject(project);
  useSubtitleAreaStore.getState().load(project.id, project.subtitleAreas);
}

// One read of the followed step; true while it still runs. An answer that comes after the
// following ended (`live` false) changes nothing.
export async function pollSubtitleStep(projectId: string, step: SubtitleStep, live: () => boolean = () => true): Promise<boolean> {
  const jobs = useSubtitleJobStore.getState();
  let project: Project;
  try {
    project = await GetProject(projectId);
  } catch (e) {
    if (!live()) return false;
    console.warn('[SubtitleProcess] 进度读取失败', e);
    jobs.setConnectionLost(true);
    return true;
  }
  if (!live()) return false;
  jobs.setConnectionLost(false);
  const outcome = jobOutcome(project, step);
  if (outcome.kind === 'running') {
    const store = useProjectStore.getState();
    const open = store.currentProject;
    if (open?.id === projectId) store.setCurrentProject({ ...open, analysisSteps: project.analysisSteps });
    return true;
  }
  takeWholeProject(project);
  if (outcome.kind === 'failed') void showAlert(outcome.message);
  else if (outcome.kind === 'missing-video') void showAlert(MISSING_VIDEO_ALERT);
  else useSubtitleJobStore.getState().setCompletion({ job: outcome.job, path: outcome.path });
  return false;
}

export function useSubtitleJobFollow(project: Project): void {
  const following = useSubtitleJobStore((s) => s.following);
  const followedProject = useSubtitleJobStore((s) => s.projectId);
  const running = runningSubtitleStep(project);
  const analysing = project.status === 'analyzing';

  // A step found running (and no analysis over it) is followed without pressing start.
  useEffect(() => {
    const jobs = useSubtitleJobStore.getState();
    if (running && !analysing && !jobs.following && !jobs.starting) jobs.follow(project.id, running);
  }, [project.id, running, analysing]);

  useEffect(() => {
    if (!following || followedProject !== project.id) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      const more = await pollSubtitleStep(project.id, following, () => !stopped);
      if (stopped) return;
      if (!more) {
        useSubtitleJobStore.getState().stopFollowing();
        return;
      }
      timer = setTimeout(() => void tick(), POLL_INTERVAL_MS);
    };
    void tick();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [following, followedProject, project.id]);
}
