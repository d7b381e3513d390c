// Wrappers of the series methods: the auto-mode and multi-language runs (progress arrives as
// series:autoStatus), their stop and status, the series views, folder import, grouping, deletion
// and the batch export (series:exportStart, series:exportProgress, series:exportDone).
import { call } from './runtime';
import type { ExportOptions } from './exportMethods';
import type { Project, Series, SeriesLanguageProject } from '../types/models';

// The run status map of GetSeriesAutoStatus and series:autoStatus.
export interface SeriesAutoStatus {
  seriesId: string;
  status: string;
  autoMode: boolean;
  autoModeStatus: string;
  autoModeStep: string;
  currentEpisodeIndex: number;
  autoModeError: string;
  completedCount: number;
  failedCount: number;
  totalCount: number;
}

// One planned output file of a series export.
export interface SeriesExportItem {
  index: number;
  projectId: string;
  episodeNumber: number;
  episodeName: string;
  lang: string;
  outputPath: string;
  status: 'pending' | 'exporting' | 'completed' | 'failed';
  error?: string;
}

export interface SeriesExportStartEvent {
  seriesId: string;
  totalCount: number;
  exportDir: string;
  items: SeriesExportItem[];
}

export interface SeriesExportProgressEvent {
  seriesId: string;
  current: number;
  totalCount: number;
  episodeName: string;
  lang: string;
  item: SeriesExportItem;
  completedCount: number;
  failedCount: number;
  itemPercent: number;
  message: string;
}

export interface SeriesExportDoneEvent {
  seriesId: string;
  status: 'completed' | 'partial' | 'failed';
  completedCount: number;
  failedCount: number;
  totalCount: number;
  exportDir: string;
  errors: string[];
  items: SeriesExportItem[];
}

export function StartSeriesAutoMode(
  seriesId: string,
  srcLang: string,
  tgtLang: string,
  dubbingModel: string,
  serviceMode: string,
  asrProvider: string,
  llmProvider: string,
): Promise<void> {
  return call<void>(
    'StartSeriesAutoMode',
    seriesId,
    srcLang,
    tgtLang,
    dubbingModel,
    serviceMode,
    asrProvider,
    llmProvider,
  );
}

export function StartSeriesAIProcess(
  seriesId: string,
  srcLang: string,
  tgtLangs: string[],
  dubbingModel: string,
  serviceMode: string,
  asrProvider: string,
  llmProvider: string,
  speakerNum: number,
): Promise<void> {
  return call<void>(
    'StartSeriesAIProcess',
    seriesId,
    srcLang,
    tgtLangs,
    dubbingModel,
    serviceMode,
    asrProvider,
    llmProvider,
    speakerNum,
  );
}

export function StopSeriesAutoMode(seriesId: string): Promise<void> {
  return call<void>('StopSeriesAutoMode', seriesId);
}

export function GetSeriesAutoStatus(seriesId: string): Promise<SeriesAutoStatus> {
  return call<SeriesAutoStatus>('GetSeriesAutoStatus', seriesId);
}

export function GetSeriesProjects(seriesId: string): Promise<Project[]> {
  return call<Project[]>('GetSeriesProjects', seriesId);
}

export function GetSeriesProjectSummaries(seriesId: string): Promise<Project[]> {
  return call<Project[]>('GetSeriesProjectSummaries', seriesId);
}

export function GetSeriesLanguageProjects(seriesId: string): Promise<SeriesLanguageProject[]> {
  return call<SeriesLanguageProject[]>('GetSeriesLanguageProjects', seriesId);
}

export function BatchImportSeries(seriesName: string): Promise<Series> {
  return call<Series>('BatchImportSeries', seriesName);
}

export function ScanVideoDirectory(dirPath: string): Promise<string[]> {
  return call<string[]>('ScanVideoDirectory', dirPath);
}

export function CreateSeries(name: string, projectIds: string[]): Promise<Series> {
  return call<Series>('CreateSeries', name, projectIds);
}

export function ListSeries(): Promise<Series[]> {
  return call<Series[]>('ListSeries');
}

export function GetSeries(seriesId: string): Promise<Series> {
  return call<Series>('GetSeries', seriesId);
}

export function DeleteSeries(seriesId: string): Promise<void> {
  return call<void>('DeleteSeries', seriesId);
}

export function ExportSeries(seriesId: string, options: ExportOptions): Promise<void> {
  return call<void>('ExportSeries', seriesId, options);
}
