export * from './mediaUrl';
export * from './mediaPreparation';
export * from './uploadVideo';
