// Whether a project belongs to a series, read once per project id and remembered; a failed read
// is not remembered and counts as "not in a series".
import { GetProject } from '../bridge';

const known = new Map<string, boolean>();

export async function projectInSeries(projectId: string): Promise<boolean> {
  if (!projectId) return false;
  const cached = known.get(projectId);
  if (cached !== undefined) return cached;
  try {
    const project = await GetProject(projectId);
    const inSeries = !!project.seriesId;
    known.set(projectId, inSeries);
    return inSeries;
  } catch {
    return false;
  }
}

// Read on every call (the cloud task events ask each time).
export async function projectInSeriesNow(projectId: string): Promise<boolean> {
  if (!projectId) return false;
  try {
    return !!(await GetProject(projectId)).seriesId;
  } catch {
    return false;
  }
}

export function forgetSeriesMembership(): void {
  known.clear();
}
