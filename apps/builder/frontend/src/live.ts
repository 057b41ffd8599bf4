// The builder's one change feed: the workflows and the settings as they
// change on disk. Started once the builder is set up; screens subscribe.
import { createChangeFeed } from '@nalto/ui';

export const changes = createChangeFeed();
